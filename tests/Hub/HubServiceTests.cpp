/*
 * Runs HubService against the fake hub to check the requests it sends, the way it joins pages and
 * follows redirects, and the sentences its failures carry. A test sets routes first, then runs
 * calls of a client built on the hub's address through runTask, and finally examines the results
 * and the recorded requests. failureOf catches whatever a task throws and hubErrorOf turns it into
 * text, so that a table of answers can be compared with a table of sentences. Helpers that build
 * or parse addresses and headers are called directly, without a server.
 */
#include "Hub/HubHttp.h"
#include "Hub/HubService.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeHub.h"

#include <QTimer>
#include <gtest/gtest.h>

using TestSupport::runTask;
using Response = FakeHub::Response;
using namespace std::chrono_literals;

namespace {

const QString kRepo = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");
// Repeats the id from kRepo. The listing tests route this path and ask for that id, so the two
// must change together.
const QString kTree = QStringLiteral("/api/models/mlx-community/Qwen3-0.6B-4bit/tree/main");

// Takes the task as an rvalue because runTask consumes it. The result is discarded, and a null
// pointer means that the task finished.
template <class T> std::exception_ptr failureOf(QCoro::Task<T>&& task) {
    try {
        runTask(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The sentence of a HubError, or a note saying what was thrown instead.
template <class T> std::string hubErrorOf(QCoro::Task<T>&& task) {
    try {
        std::rethrow_exception(failureOf(std::move(task)));
    } catch (const HubService::HubError& e) {
        return e.errorDescription().toStdString();
    } catch (const std::exception& e) {
        // The prefix keeps a failure of another type from passing for an expected sentence, and
        // shows its text when the comparison fails.
        return std::string("other failure: ") + e.what();
    } catch (...) {
    }
    return "no failure";
}

// Builds a listing page in which every file has size 1. Once json is longer than the opening
// bracket an entry is already there, so a comma goes first: two paths give [{...},{...}].
QByteArray entries(std::initializer_list<const char*> paths) {
    QByteArray json = "[";
    for (const char* p : paths)
        json +=
            (json.size() > 1 ? "," : "") + QByteArray(R"({"type":"file","path":")") + p + R"(","size":1})";
    return json + "]";
}

} // namespace

// Compares the raw query, because a decoded one would hide both the order of the items and the way
// they are escaped.
TEST(HubServiceSearch, SendsTheQueryItemsInOrderAndEncodesEveryValue) {
    struct Case {
        QString query;
        HubService::Scope scope;
        HubService::Sort sort;
        int limit;
        QByteArray rawQuery;
    };
    const QByteArray head = "pipeline_tag=text-generation&sort=";
    // An empty text leaves the search item out, but a single space is sent as %20. In the third
    // row, & would otherwise start a new item, # would start a fragment and + could be read back
    // as a space. That row also shows allMLX selecting by filter where the other scopes select by
    // author.
    const Case cases[] = {
        {"", HubService::Scope::mlxCommunity, HubService::Sort::downloads, 40,
         head + "downloads&direction=-1&limit=40&config=true&author=mlx-community"},
        {" ", HubService::Scope::featured, HubService::Sort::downloads, 40,
         head + "downloads&direction=-1&limit=40&config=true&search=%20&author=mlx-community"},
        {"c++ & co=1#x", HubService::Scope::allMLX, HubService::Sort::newest, 7,
         head + "createdAt&direction=-1&limit=7&config=true&search=c%2B%2B%20%26%20co%3D1%23x&filter=mlx"},
        {"Qwen3 ", HubService::Scope::mlxCommunity, HubService::Sort::likes, 40,
         head + "likes&direction=-1&limit=40&config=true&search=Qwen3%20&author=mlx-community"},
    };
    FakeHub hub;
    hub.route("/api/models", Response::json("[]"));
    const HubService client(std::nullopt, hub.baseUrl());
    for (const Case& c : cases) {
        // Empties the record, so that requests[0] below belongs to this case.
        hub.clearRequests();
        EXPECT_TRUE(runTask(client.search(c.query, c.scope, c.sort, c.limit)).isEmpty());
        const auto requests = hub.requests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].rawPath, "/api/models");
        EXPECT_EQ(requests[0].rawQuery, c.rawQuery) << c.query.toStdString();
        // Decoding must give back the original text. A missing search item counts as empty, which
        // matches the first case.
        EXPECT_EQ(requests[0].queryValue("search").value_or(QString()), c.query);
        EXPECT_EQ(requests[0].header("user-agent"), "OrvikLocal/1.0.0");
    }
}

TEST(HubServiceSearch, SendsTheTokenOnlyWhenItIsNotEmpty) {
    FakeHub hub;
    hub.route("/api/models", Response::json("[]"));
    hub.route(kTree, Response::json("[]"));
    // A missing token and an empty one must both leave the header out, not send "Bearer" with
    // nothing after it.
    const std::pair<std::optional<QString>, QByteArray> cases[] = {
        {std::nullopt, {}}, {QString(), {}}, {QStringLiteral("hf_secret"), "Bearer hf_secret"}};
    for (const auto& [token, expected] : cases) {
        hub.clearRequests();
        const HubService client(token, hub.baseUrl());
        runTask(client.search("", HubService::Scope::featured, HubService::Sort::downloads, 40));
        runTask(client.files(kRepo));
        for (const auto& r : hub.requests()) {
            EXPECT_EQ(r.hasHeader("authorization"), !expected.isEmpty()) << r.path.toStdString();
            EXPECT_EQ(r.header("authorization"), expected);
        }
        // Inspects a request that is built but not sent, so the host rule is tested apart from
        // redirects.
        EXPECT_TRUE(client.request(FakeHub::at(hub.otherUrl(), "/x")).rawHeader("Authorization").isEmpty())
            << "an address off the Hub's host never gets the token";
    }
}

TEST(HubServiceSearch, TurnsEveryUnsuccessfulAnswerIntoItsSentence) {
    // 204 is refused although it is a success code, since it brings no results to decode. A 429
    // names the wait only when Retry-After is a whole number: "30" gives 30s, while a date or no
    // header gives "a moment".
    const std::pair<Response, QString> cases[] = {
        {Response::withStatus(204), "Hugging Face returned HTTP 204 for search."},
        {Response::withStatus(500), "Hugging Face returned HTTP 500 for search."},
        {Response::withStatus(401), "search requires access approval or does not exist. For gated models "
                                    "(Llama, Gemma), add a Hugging Face "
                                    "token in Settings."},
        {Response::withStatus(403), "search requires access approval or does not exist. For gated models "
                                    "(Llama, Gemma), add a Hugging Face "
                                    "token in Settings."},
        {Response::withStatus(429, {{"Retry-After", "30"}}),
         "Hugging Face rate limit reached. Try again in 30s."},
        {Response::withStatus(429), "Hugging Face rate limit reached. Try again in a moment."},
        {Response::withStatus(429, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}),
         "Hugging Face rate limit reached. Try again in a moment."},
    };
    FakeHub hub;
    const HubService client(std::nullopt, hub.baseUrl());
    for (const auto& [answer, sentence] : cases) {
        // Replaces the answer on the same path, so one client serves all the cases.
        hub.route("/api/models", answer);
        EXPECT_EQ(
            hubErrorOf(client.search("x", HubService::Scope::featured, HubService::Sort::downloads, 40)),
            sentence.toStdString());
    }
}

TEST(HubServiceSearch, AnAnswerThatIsNotHttpIsAnUnexpectedResponse) {
    // Qt has no handler for this scheme, so the reply comes back without an HTTP status. That must
    // surface as a HubError and not as a network failure.
    const HubService client(std::nullopt, QUrl("gopher://127.0.0.1:9"));
    EXPECT_EQ(hubErrorOf(client.search("x", HubService::Scope::featured, HubService::Sort::downloads, 40)),
              "Unexpected response from Hugging Face.");
    EXPECT_EQ(hubErrorOf(client.files("o/n")), "Unexpected response from Hugging Face.");
}

TEST(HubServiceSearch, ReturnsResultsInTheHubsOrderAndRefusesABodyThatDoesNotDecode) {
    FakeHub hub;
    // b/two comes before a/one, so any sorting on the client's side would show.
    hub.route("/api/models", Response::json(R"([{"id":"b/two","likes":2},{"id":"a/one"}])"));
    const HubService client(std::nullopt, hub.baseUrl());
    const auto results = runTask(client.search("", HubService::Scope::featured, HubService::Sort::likes, 40));
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0].id, "b/two");
    EXPECT_EQ(results[0].likes, 2);
    EXPECT_EQ(results[1].id, "a/one");

    // The second entry lacks its id. One bad entry refuses the whole body; the good first one is
    // not returned alone.
    hub.route("/api/models", Response::json(R"([{"id":"a/one"},{"likes":3}])"));
    const auto failure =
        failureOf(client.search("", HubService::Scope::featured, HubService::Sort::likes, 40));
    EXPECT_THROW(std::rethrow_exception(failure), HubService::DecodingError);
}

TEST(HubServiceListing, JoinsEveryPageInOrderThroughTheNextLinks) {
    FakeHub hub;
    // Serves three pages by cursor. The first request has none and counts as page 0; page 2 adds
    // no Link header, which ends the listing.
    hub.route(kTree, [&](const FakeHub::Request& r) {
        const QString cursor = r.queryValue("cursor").value_or("0");
        const QByteArray base = hub.baseUrl().toEncoded() + kTree.toUtf8();
        Response page = Response::json(entries({cursor == "0"   ? "a.json"
                                                : cursor == "1" ? "b/c.json"
                                                                : "d.bin"}));
        if (cursor == "0") // a previous-page part first, and pieces without spaces
            page.headers.append(
                {"Link", "<" + base + "?cursor=9>; rel=\"prev\", <" + base + "?cursor=1>;rel=\"next\""});
        if (cursor == "1")
            page.headers.append({"Link", "<" + base + "?cursor=2>; rel=\"next\""});
        return page;
    });
    const HubService client(std::nullopt, hub.baseUrl());
    const auto files = runTask(client.files(kRepo));
    QStringList paths;
    for (const auto& f : files)
        paths.append(f.path);
    EXPECT_EQ(paths, QStringList({"a.json", "b/c.json", "d.bin"}));
    // Three requests also show that the link marked "prev", with cursor=9, was not followed.
    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 3);
    // The recursive flag is on the first request alone. Later pages use the address from the link
    // exactly as given.
    EXPECT_EQ(requests[0].target, kTree.toUtf8() + "?recursive=true");
    EXPECT_EQ(requests[1].rawQuery, "cursor=1");
    EXPECT_EQ(requests[2].rawQuery, "cursor=2");
}

// The first page succeeds in every case, so these checks show that files already collected are
// dropped when a later page fails.
TEST(HubServiceListing, FailsWholeOnAnyFailedPageAndNamesTheRepository) {
    const QByteArray gated =
        " requires access approval or does not exist. For gated models (Llama, Gemma), add a "
        "Hugging Face token in Settings.";
    // Unlike a search, a listing reports 429 as a plain status and ignores Retry-After. The last
    // four answers are valid JSON, but their paths climb out of the folder, start at the root, or
    // have an empty part, so they must not become local file names.
    const std::pair<Response, QString> secondPage[] = {
        {Response::withStatus(429, {{"Retry-After", "5"}}),
         "Hugging Face returned HTTP 429 for " + kRepo + "."},
        {Response::withStatus(403), kRepo + gated},
        {Response::withStatus(404), "Hugging Face returned HTTP 404 for " + kRepo + "."},
        {Response::json(R"([{"type":"file","path":"../../outside.json"}])"),
         "Unexpected response from Hugging Face."},
        {Response::json(R"([{"type":"file","path":"/etc/passwd.json"}])"),
         "Unexpected response from Hugging Face."},
        {Response::json(R"([{"type":"file","path":"a//b.json"}])"), "Unexpected response from Hugging Face."},
        {Response::json(R"([{"type":"file","path":""}])"), "Unexpected response from Hugging Face."},
    };
    FakeHub hub;
    const HubService client(std::nullopt, hub.baseUrl());
    for (const auto& [answer, sentence] : secondPage) {
        // Copies the answer into the handler under its own name, because a C++17 lambda cannot
        // capture a structured binding directly.
        hub.route(kTree, [&, answer = answer](const FakeHub::Request& r) {
            // The first request carries no cursor and falls through to the good page, whose link
            // leads back here with cursor=1.
            if (r.queryValue("cursor"))
                return answer;
            Response first = Response::json(entries({"config.json"}));
            first.headers.append(
                {"Link", "<" + hub.baseUrl().toEncoded() + kTree.toUtf8() + "?cursor=1>; rel=\"next\""});
            return first;
        });
        EXPECT_EQ(hubErrorOf(client.files(kRepo)), sentence.toStdString());
    }
}

TEST(HubServiceListing, RefusesNextLinksThatWouldLeakTheTokenLoopOrCutTheListShort) {
    FakeHub hub;
    // Must spell the address of the first request exactly, including recursive=true, for the
    // second link below to point back to the same page.
    const QByteArray self = hub.baseUrl().toEncoded() + kTree.toUtf8() + "?recursive=true";
    const QByteArray links[] = {
        "<" + hub.otherUrl().toEncoded() + kTree.toUtf8() + "?cursor=1>; rel=\"next\"", // another host
        "<" + self + ">; rel=\"next\"",                                                 // the same page again
        "<http://[not a host/x>; rel=\"next\"",                                         // unusable
        "</relative?cursor=1>; rel=\"next\"",                                           // not absolute
    };
    const HubService client(QStringLiteral("hf_secret"), hub.baseUrl());
    for (const QByteArray& link : links) {
        hub.clearRequests();
        // The page itself is valid and has an entry. A client that ignored the bad link would
        // return this one file as if the list were complete.
        hub.route(kTree, Response{200, {{"Link", link}}, entries({"config.json"})});
        EXPECT_EQ(hubErrorOf(client.files(kRepo)), "Unexpected response from Hugging Face.")
            << link.toStdString();
        // Checks every recorded request, as an error alone would not prove that the other host was
        // left uncontacted.
        for (const auto& r : hub.requests())
            EXPECT_EQ(r.listener, hub.baseUrl()) << "the token must not travel to another host";
    }
}

TEST(HubServiceListing, StopsAtTheThousandthPage) {
    FakeHub hub;
    hub.route(kTree, [&](const FakeHub::Request& r) {
        // Each page links to a cursor one higher, so no address repeats and the check for loops
        // cannot end the listing; the page limit has to.
        const int cursor = r.queryValue("cursor").value_or("0").toInt();
        return Response{200,
                        {{"Link", "<" + hub.baseUrl().toEncoded() + kTree.toUtf8() +
                                      "?cursor=" + QByteArray::number(cursor + 1) + ">; rel=\"next\""}},
                        "[]"};
    });
    const HubService client(std::nullopt, hub.baseUrl());
    EXPECT_EQ(hubErrorOf(client.files(kRepo)), "Unexpected response from Hugging Face.");
    // The thousandth page is still fetched, but its link is not followed, and the call fails
    // instead of returning a shortened list.
    EXPECT_EQ(hub.requests().size(), 1000);
}

TEST(HubServiceListing, RefusesRepositoryIdsThatAreNotOwnerSlashName) {
    FakeHub hub;
    const HubService client(std::nullopt, hub.baseUrl());
    // Covers missing and surplus parts, dot segments that would change the path, and characters
    // that would alter the address: a space, a question mark, and an escaped slash that could
    // decode into a third part.
    for (const QString id :
         {"", "name", "a/b/c", "../b", "a/..", "a/.", "/b", "a/", "a b/c", "a/b?x", "a%2Fb/c"}) {
        EXPECT_EQ(hubErrorOf(client.files(id)),
                  (id + " is not a valid Hugging Face repository id.").toStdString());
        // Building an address applies the same check as listing, and throws at the call itself.
        EXPECT_THROW(client.resolveURL(id, "config.json"), HubService::HubError);
    }
    // Every id was turned down before anything was sent.
    EXPECT_TRUE(hub.requests().isEmpty());
    for (const QString id : {"mlx-community/Qwen3-0.6B-4bit", "a_b/c.d", "A/B"})
        EXPECT_TRUE(HubService::isValidRepoID(id)) << id.toStdString();
}

TEST(HubServiceListing, RequiredFilesKeepWeightsConfigurationsAndTemplates) {
    FakeHub hub;
    // Each entry tests one rule. The Markdown file and tokenizer.model have other endings,
    // MODEL.SAFETENSORS shows that the match respects case, and nested.json is a directory despite
    // its ending. The shard shows that files in subfolders are kept.
    hub.route(kTree, Response::json(R"([
        {"type":"file","path":"config.json","size":100},
        {"type":"file","path":"README.md","size":5000},
        {"type":"file","path":"tokenizer.model","size":7000},
        {"type":"file","path":"MODEL.SAFETENSORS","size":9000},
        {"type":"directory","path":"nested.json"},
        {"type":"file","path":"tokenizer.json"},
        {"type":"file","path":"shards/model-00001.safetensors","size":4000,"lfs":{"oid":"abc","size":1}},
        {"type":"file","path":"chat_template.jinja","size":20}])"));
    const HubService client(std::nullopt, hub.baseUrl());
    const auto required = runTask(client.requiredFiles(kRepo));
    QStringList paths;
    for (const auto& f : required.files)
        paths.append(f.path);
    EXPECT_EQ(paths, QStringList({"config.json", "tokenizer.json", "shards/model-00001.safetensors",
                                  "chat_template.jinja"}));
    // 100 + 4000 + 20 = 4120. tokenizer.json has no size and adds nothing, and the shard counts
    // with its outer size of 4000, not the 1 under lfs.
    EXPECT_EQ(required.totalBytes, 4120);
}

TEST(HubServiceAddresses, EncodesPathSegmentsAndKeepsTheSeparators) {
    // Nothing is sent in this test, so the host need not exist.
    const HubService client(std::nullopt, QUrl("https://hub.example"));
    // A slash separates folders and stays as it is, while ?, # and % inside a name are escaped so
    // that they cannot end the path or be read as an escape: q?#%.json becomes q%3F%23%25.json.
    const std::pair<QString, QByteArray> cases[] = {
        {"config.json", "https://hub.example/o/n/resolve/main/config.json"},
        {"my file.json", "https://hub.example/o/n/resolve/main/my%20file.json"},
        {"a/b/c+d.safetensors", "https://hub.example/o/n/resolve/main/a/b/c%2Bd.safetensors"},
        {"q?#%.json", "https://hub.example/o/n/resolve/main/q%3F%23%25.json"},
    };
    for (const auto& [path, url] : cases)
        EXPECT_EQ(client.resolveURL("o/n", path).toEncoded(), url);
    // In turn: empty, climbing, absolute, an empty part, a dot part and a trailing slash. They are
    // refused, not tidied up, so a path cannot quietly name a different file.
    for (const QString bad : {"", "../x.json", "/x.json", "a//x.json", "a/./x.json", "a/"})
        EXPECT_THROW(client.resolveURL("o/n", bad), HubService::HubError) << bad.toStdString();
    // Without a base address the client falls back to the public Hub.
    EXPECT_EQ(HubService(std::nullopt).resolveURL("o/n", "x.json").host(), "huggingface.co");
}

TEST(HubServiceAddresses, FindsTheNextLinkOnlyWhereItIsMarkedExactly) {
    // The mark must be rel="next", in lower case and with quotes, after an address in angle
    // brackets. Spaces and tabs around the semicolon are allowed, and other parameters may stand
    // in between. An entry without brackets is skipped and the search goes on to the next one.
    const std::pair<QByteArray, std::optional<QByteArray>> cases[] = {
        {"", std::nullopt},
        {"<https://h/p?c=1>; rel=\"prev\", <https://h/p?c=2>; rel=\"next\"", "https://h/p?c=2"},
        {"<https://h/p?c=2>;rel=\"next\"", "https://h/p?c=2"},
        {"<https://h/p?c=2>\t;\t rel=\"next\" ", "https://h/p?c=2"},
        {"<https://h/p?c=2>; rel=next", std::nullopt},
        {"<https://h/p?c=2>; REL=\"next\"", std::nullopt},
        {"rel=\"next\"", std::nullopt},
        {"https://h/a; rel=\"next\", <https://h/b>; rel=\"next\"", "https://h/b"},
        {"<https://h/p>; title=\"x\"; rel=\"next\"", "https://h/p"},
    };
    for (const auto& [header, expected] : cases) {
        const auto next = HubService::nextPage(header);
        // Must stop the test on a mismatch, since next is dereferenced below.
        ASSERT_EQ(next.has_value(), expected.has_value()) << header.toStdString();
        if (expected) {
            EXPECT_EQ(next->toEncoded(), *expected);
        }
    }
    // A marked link with an unusable address gives an invalid URL, not an empty result. The
    // listing can then tell a broken link, which is an error, from the last page.
    const auto unusable = HubService::nextPage("<::nonsense>; rel=\"next\"");
    ASSERT_TRUE(unusable.has_value());
    EXPECT_FALSE(unusable->isValid());
}

TEST(HubServiceAddresses, ReadsRetryAfterAsWholeSecondsOnly) {
    // A sign may lead the digits, but a space, a fraction or an exponent makes the value
    // unreadable. The twenty-digit number exceeds the range of qint64 (about 9.2e18) and gives
    // nothing instead of wrapping round.
    const std::pair<QByteArray, std::optional<qint64>> cases[] = {
        {"30", 30},
        {"+7", 7},
        {"-5", -5},
        {"0", 0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 30", std::nullopt},
        {"30.0", std::nullopt},
        {"1e3", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt}};
    for (const auto& [value, seconds] : cases)
        EXPECT_EQ(HubService::retryAfterSeconds(value), seconds) << value.toStdString();
    // A negative wait reaches the sentence unchanged; it is neither clamped nor replaced by "a
    // moment".
    EXPECT_EQ(HubService::HubError::rateLimited(-5).errorDescription(),
              "Hugging Face rate limit reached. Try again in -5s.");
}

TEST(HubServiceTransport, FollowsRedirectsAndDropsTheTokenOnAnotherHost) {
    FakeHub hub;
    // Two redirects in a row: the first stays on the host, the second leaves it, so one search
    // shows both the kept and the dropped token.
    hub.route("/api/models", Response::redirect(FakeHub::at(hub.baseUrl(), "/moved/models")));
    hub.route("/moved/models", Response::redirect(FakeHub::at(hub.otherUrl(), "/api/elsewhere")));
    hub.route("/api/elsewhere", Response::json(R"([{"id":"o/n"}])"));
    const HubService client(QStringLiteral("hf_secret"), hub.baseUrl());
    const auto results =
        runTask(client.search("", HubService::Scope::featured, HubService::Sort::downloads, 40));
    ASSERT_EQ(results.size(), 1);
    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer hf_secret") << "same host keeps the token";
    EXPECT_EQ(requests[2].listener, hub.otherUrl());
    EXPECT_FALSE(requests[2].hasHeader("authorization"));
    EXPECT_EQ(requests[2].header("user-agent"), "OrvikLocal/1.0.0");

    hub.clearRequests();
    // The address redirects to itself, so the limit on redirects is what ends the chain.
    hub.route("/api/models", Response::redirect(QUrl("/api/models")));
    try {
        runTask(client.search("", HubService::Scope::featured, HubService::Sort::downloads, 40));
        ADD_FAILURE() << "a redirect loop must end";
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), NetworkError::Kind::tooManyRedirects);
    }
    // The first request is not a redirect, hence one more than the limit.
    EXPECT_EQ(hub.requests().size(), HubHttp::kMaxRedirects + 1);
}

TEST(HubServiceTransport, KeepsCancellationTimeOutAndLostConnectionsApart) {
    FakeHub hub;
    Response stalled = Response::json("[]");
    // Stalls before any byte of the body, so the client is left waiting for the rest of the
    // answer.
    stalled.stallAfter = 0;
    Response cut = Response::json(R"([{"id":"o/n"},{"id":"o/m"}])");
    // Ends the connection after 5 bytes of the body, in the middle of the JSON.
    cut.dropAfter = 5;
    const HubService client(std::nullopt, hub.baseUrl(), 300ms);

    hub.route("/api/models", stalled);
    CancellationToken token;
    QTimer::singleShot(50, [token] { token.cancel(); });
    // Uses a client of its own without the 300 ms limit, so the cancel at 50 ms does not compete
    // with a short timeout.
    EXPECT_THROW(std::rethrow_exception(failureOf(
                     HubService(std::nullopt, hub.baseUrl())
                         .search("", HubService::Scope::featured, HubService::Sort::downloads, 40, token))),
                 CancelledError);

    // The stalled route is still in place; this time no token is passed and the client's 300 ms
    // limit ends the wait.
    try {
        std::rethrow_exception(
            failureOf(client.search("", HubService::Scope::featured, HubService::Sort::downloads, 40)));
        ADD_FAILURE() << "a stalled answer must time out";
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), NetworkError::Kind::timedOut);
        EXPECT_EQ(e.errorDescription(), "The request timed out.");
    }

    // A body cut off, and bytes that are not HTTP at all (Qt cannot tell them from a lost connection).
    Response notHttp;
    notHttp.raw = "this is not HTTP at all\r\n\r\n";
    // Both answers must count as a lost connection. In particular, the cut body must not reach the
    // decoder and come back as a DecodingError.
    for (const Response& answer : {cut, notHttp}) {
        hub.route("/api/models", answer);
        try {
            std::rethrow_exception(
                failureOf(client.search("", HubService::Scope::featured, HubService::Sort::downloads, 40)));
            ADD_FAILURE() << "a broken answer must fail";
        } catch (const NetworkError& e) {
            EXPECT_EQ(e.kind(), NetworkError::Kind::failed);
            EXPECT_EQ(e.errorDescription(), "The network connection was lost.");
        }
    }
}
