// Which pages reach the bridge: the origin rules, the refusal every channel answers with, and
// the loopback server's check of the Origin field.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "bridge/NativeCall.h"
#include "bridge/Result.h"
#include "host/TrustPolicy.h"
#include "host/XhrServer.h"
#include "support/TestServices.h"

using namespace lumetta;
using host::originOf;
using host::TrustPolicy;
using host::TrustSource;

TEST(Origin, IsSchemeHostAndEffectivePort) {
    EXPECT_EQ(originOf("http://127.0.0.1:8000/editor/index.html?x=1#y")->text(),
              "http://127.0.0.1:8000");
    EXPECT_EQ(originOf("HTTPS://Editor.Example.COM/a")->text(), "https://editor.example.com");
    EXPECT_EQ(originOf("https://example.com:443/")->text(), "https://example.com")
        << "the default port is left out";
    EXPECT_EQ(originOf("http://example.com:80"), originOf("http://example.com/"));
    EXPECT_NE(originOf("http://example.com:8080/"), originOf("http://example.com/"));
    EXPECT_NE(originOf("https://example.com/"), originOf("http://example.com/"));
    EXPECT_EQ(originOf("http://[::1]:9000/x")->text(), "http://[::1]:9000");
    EXPECT_EQ(originOf("file:///home/me/editor/index.html")->text(), "file://");
    EXPECT_EQ(originOf("blob:http://127.0.0.1:8000/5b1c")->text(), "http://127.0.0.1:8000");
}

TEST(Origin, UserInformationDoesNotChangeTheHost) {
    EXPECT_EQ(originOf("http://127.0.0.1:8000@evil.example/")->text(), "http://evil.example");
    EXPECT_EQ(originOf("http://me:pw@127.0.0.1:8000/")->text(), "http://127.0.0.1:8000");
}

TEST(Origin, UrlsWithoutAReadableOriginHaveNone) {
    for (const char* url :
         {"about:blank", "data:text/html,<b>x</b>", "javascript:alert(1)", "lumetta://x/!lumetta",
          "relative/page.html", "", "http:no-slashes", "http://", "http://host:99999/",
          "http://host:0/", "http://host:8a/", "http://exa%6Dple.com/", "http://ex\xC3\xA9.com/",
          "http://[::1/", "http://[::1]x/", "blob:blob:http://a/"})
        EXPECT_FALSE(originOf(url)) << url;
}

TEST(Origin, LoopbackHosts) {
    for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "127.255.255.255", "[::1]"})
        EXPECT_TRUE(host::isLoopbackHost(host)) << host;
    for (const char* host : {"128.0.0.1", "127.0.0.256", "127.0.0", "127.0.0.1.evil.example",
                             "localhost.evil.example", "[::2]", "10.0.0.1", "1270.0.0.1"})
        EXPECT_FALSE(host::isLoopbackHost(host)) << host;
}

TEST(TrustPolicy, FilePagesAreAlwaysTrusted) {
    TrustPolicy trust;
    EXPECT_TRUE(trust.trusts("file:///usr/share/lumetta/html/index.html"));
    EXPECT_TRUE(trust.trusts("file:///home/me/other.html"));
    EXPECT_FALSE(trust.trusts("http://127.0.0.1:8000/"));
    EXPECT_FALSE(trust.trusts("about:blank"));
    EXPECT_FALSE(trust.trusts("data:text/html,x"));
}

TEST(TrustPolicy, ImpliedTrustTakesHttpsAndLoopbackButNotPlainHttpOffThisMachine) {
    TrustPolicy trust;
    EXPECT_TRUE(trust.add("http://127.0.0.1:8000/editor/", TrustSource::Implied));
    EXPECT_TRUE(trust.add("https://editor.example.com/app", TrustSource::Implied));
    EXPECT_TRUE(trust.add("http://localhost:9000/", TrustSource::Implied));
    EXPECT_FALSE(trust.add("http://editor.example.com/", TrustSource::Implied));
    EXPECT_FALSE(trust.add("http://192.168.1.20/", TrustSource::Implied));
    EXPECT_FALSE(trust.add("ftp://127.0.0.1/", TrustSource::Implied));

    EXPECT_TRUE(trust.trusts("http://127.0.0.1:8000/other/page.html"));
    EXPECT_FALSE(trust.trusts("http://127.0.0.1:8001/")) << "another port is another origin";
    EXPECT_TRUE(trust.trusts("https://editor.example.com/"));
    EXPECT_FALSE(trust.trusts("http://editor.example.com/")) << "the same host over plain http";
    EXPECT_FALSE(trust.trusts("https://evil.example.com/"));
    EXPECT_FALSE(trust.trusts("http://192.168.1.20/"));
}

TEST(TrustPolicy, ListedOriginsAreTrustedWhateverTheScheme) {
    TrustPolicy trust;
    EXPECT_TRUE(trust.add("http://editor.example.com", TrustSource::Listed));
    EXPECT_FALSE(trust.add("not an origin", TrustSource::Listed));
    EXPECT_TRUE(trust.trusts("http://editor.example.com/index.html"));
    EXPECT_TRUE(trust.add("http://editor.example.com", TrustSource::Implied))
        << "already trusted stays trusted";
    EXPECT_EQ(trust.origins(), (std::vector<std::string>{"file://", "http://editor.example.com"}));
}

TEST(TrustPolicy, OriginHeaderMustBeExactlyATrustedOrigin) {
    TrustPolicy trust;
    trust.add("http://127.0.0.1:8000/", TrustSource::Implied);
    EXPECT_TRUE(trust.trustsOriginHeader("http://127.0.0.1:8000"));
    EXPECT_TRUE(trust.trustsOriginHeader("null")) << "what file: pages send";
    EXPECT_FALSE(trust.trustsOriginHeader("http://127.0.0.1:8001"));
    EXPECT_FALSE(trust.trustsOriginHeader("http://127.0.0.1:8000/path"));
    EXPECT_FALSE(trust.trustsOriginHeader("http://x@127.0.0.1:8000"));
    EXPECT_FALSE(trust.trustsOriginHeader("127.0.0.1:8000"));
    EXPECT_FALSE(trust.trustsOriginHeader(""));
}

TEST(TrustPolicy, SettingListSplitsAtSpacesAndCommas) {
    EXPECT_EQ(
        TrustPolicy::splitList(" https://a.example,http://127.0.0.1:8000\n\thttps://b "),
        (std::vector<std::string>{"https://a.example", "http://127.0.0.1:8000", "https://b"}));
    EXPECT_TRUE(TrustPolicy::splitList(" , \n").empty());
}

namespace {
class Counter final : public bridge::Module {
  public:
    explicit Counter(bridge::ModuleContext& ctx) {
        ctx.functions.add("$$test_count::", [this](const bridge::Arg&, const bridge::Arg&) {
            ++calls;
            return bridge::resultInt(calls);
        });
    }
    std::atomic<int> calls{0};
};
}  // namespace

TEST(Refusal, EveryChannelAnswersTheReasonAndRunsNothing) {
    test::TestHost host;
    bridge::NativeCall native(
        host.services,
        {{"test", 100, [](bridge::ModuleContext& ctx) { return std::make_unique<Counter>(ctx); }}});
    Counter& counter = *native.module<Counter>();
    native.setRefusal("not trusted");
    EXPECT_EQ(native.dispatch2("$$test_count"), "enot trusted");
    EXPECT_EQ(native.dispatchHeaders("$$test_count", std::nullopt, std::nullopt), "enot trusted");
    EXPECT_EQ(native.dispatch2("$$no_such_function"), "enot trusted");
    native.didReceiveScriptMessage("lumetta2", "$$test_count\tcb");
    native.didReceiveScriptMessage("prompt", "$$test_count");
    auto scripts = host.takeScripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], "window['cb']('enot trusted')") << "the page still gets its answer";
    EXPECT_EQ(counter.calls, 0);

    native.setRefusal(std::nullopt);
    EXPECT_EQ(native.dispatch2("$$test_count"), "d1") << "trusted again";
}

namespace {
std::string exchange(unsigned port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}
}  // namespace

TEST(Refusal, LoopbackServerChecksTheOriginField) {
    TrustPolicy trust;
    trust.add("http://127.0.0.1:8000/", TrustSource::Implied);
    std::atomic<int> calls{0};
    host::XhrServer server([&](const bridge::Arg&, const bridge::Arg&, const bridge::Arg&) {
        ++calls;
        return std::string("v");
    });
    server.setAdmit([&](const bridge::Arg& origin) -> std::optional<std::string> {
        if (!origin || trust.trustsOriginHeader(*origin)) return std::nullopt;
        return "untrusted " + *origin;
    });
    server.start();
    auto request = [&](const std::string& originField) {
        std::string reply = exchange(
            server.port(), "GET /" + server.token() + "/$$fs_unlink HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(server.port()) + "\r\n" + originField + "\r\n");
        return reply.substr(reply.find("\r\n\r\n") + 4);
    };
    EXPECT_EQ(request("Origin: http://127.0.0.1:9000\r\n"), "euntrusted http://127.0.0.1:9000");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(request("Origin: http://127.0.0.1:8000\r\n"), "v");
    EXPECT_EQ(request("Origin: null\r\n"), "v");
    EXPECT_EQ(request(""), "v") << "no Origin field: the token decides";
    EXPECT_EQ(calls, 3);
    auto twice = host::parseXhrRequest(
        "GET /t/x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nOrigin: "
        "null\r\nOrigin: http://evil.example\r\n\r\n",
        "t", 1);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->status, 403) << "two Origin fields are refused";
}

TEST(TrustPolicy, DocumentConditionNamesEveryTrustedOriginAndReadsOnlyLocation) {
    TrustPolicy trust;
    trust.add("http://127.0.0.1:8000/", TrustSource::Implied);
    std::string condition = trust.documentCondition();
    EXPECT_NE(condition.find("o === 'file://'"), std::string::npos) << condition;
    EXPECT_NE(condition.find("o === 'http://127.0.0.1:8000'"), std::string::npos) << condition;
    EXPECT_NE(condition.find("location.origin"), std::string::npos) << condition;
    EXPECT_EQ(condition.find("indexOf"), std::string::npos) << "a page can replace Array methods";
}

TEST(Refusal, EventsAreDispatchedOnlyWhereTheConditionHolds) {
    test::TestHost host;
    bridge::NativeCall native(host.services, {});
    native.setEventCondition("trusted()");
    native.setEvent(true);
    native.postEvent("app\fcommand\fopen\f/a.wav");
    host.mainThread.runPending();
    auto scripts = host.takeScripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].rfind("if (trusted()) {\n", 0), 0u) << scripts[0];
    EXPECT_EQ(test::dispatchedEvents(scripts),
              std::vector<std::string>{"app\fcommand\fopen\f/a.wav"});
}
