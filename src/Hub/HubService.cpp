/*
 * Queries the Hugging Face Hub for models and repository files and decodes the JSON answers into
 * comparable, hashable records. Each query builds its URL from encoded parts and goes through
 * fetch, which follows redirects by hand, watches the cancellation token and returns a plain
 * Answer; search and files then turn its status into records or a HubError. The queries share one
 * network manager, created on first use. Repository ids and paths are checked before they enter a
 * URL, and listed paths are checked again on arrival.
 */
#include "Hub/HubService.h"

#include "Hub/HubHttp.h"
#include "Models/Json.h"
#include "Models/ValueSemantics.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>
#include <memory>
#include <qcoro/qcoronetworkreply.h>

namespace {

// Bound on the listing loop in files(): a listing that ends on page 1000 is accepted, one that
// still names a next page there is refused.
constexpr int kMaxPages = 1000;

// A coroutine can resume from inside a signal of the reply it awaits, so deleting that reply at
// once could destroy an object that is still emitting. deleteLater() waits for the event loop.
struct LaterDeleter {
    void operator()(QObject* object) const { object->deleteLater(); }
};
template <class T> using LaterPtr = std::unique_ptr<T, LaterDeleter>;

using ValueSemantics::hashText;
using ValueSemantics::sameText;

// Presence is mixed in as a value of its own, so an absent number and a present 0 feed different
// input to the hash.
template <class T> size_t hashOptional(const std::optional<T>& v, size_t seed) {
    return v ? qHashMulti(seed, true, qHash(*v, seed)) : qHashMulti(seed, false);
}

// Keeps a missing key apart from a stored 0.
std::optional<qint64> optionalInt(const Json::Object& o, std::string_view key) {
    const Json::Value* v = o.find(key);
    return v ? std::optional<qint64>(v->toInt64()) : std::nullopt;
}

std::optional<QString> optionalText(const Json::Object& o, std::string_view key) {
    const Json::Value* v = o.find(key);
    return v ? std::optional<QString>(v->toString()) : std::nullopt;
}

// ISO 8601 date and time with a time zone, with or without fractional seconds.
std::optional<QDateTime> parseHubDate(const QString& text) {
    // The zone is mandatory, because a time without one names no definite instant. Field ranges
    // are not checked by the pattern but by QDate, QTime and the zone test below.
    static const QRegularExpression form(QStringLiteral(
        R"(^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.([0-9]+))?(Z|[+-][0-9]{2}:?[0-9]{2})$)"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QString fraction = m.captured(7);
    // Pads, then cuts to milliseconds without rounding: "5" becomes "500" and gives 500, "05"
    // becomes "0500" and gives 50, "123456" gives 123.
    const int ms = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("00")).left(3).toInt();
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    // Catches what fits the pattern but not the calendar or clock, such as 30 February or second
    // 60.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offsetSeconds = 0;
    const QString zone = m.captured(8);
    if (zone != QLatin1String("Z")) {
        QString digits = zone.mid(1);
        // With the colon gone both spellings read alike: "+05:30" and "+0530" give 5 and 30, so
        // 19800 seconds, and "-05:30" gives -19800.
        digits.remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt(), minutes = digits.mid(2).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    return QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds).toUTC();
}

// Text that is not JSON and JSON of the wrong shape both surface as DecodingError, so callers need
// not know Json::Error. One bad element fails the whole list; no partial list is returned.
template <class T> QList<T> decodeList(const QByteArray& body) {
    const std::optional<Json::Value> root = Json::parse(body);
    if (!root)
        throw HubService::DecodingError(QStringLiteral("The given data was not valid JSON."));
    try {
        return Json::fromJson<QList<T>>(*root);
    } catch (const Json::Error& e) {
        throw HubService::DecodingError(QString::fromUtf8(e.what()));
    }
}

// This escapes "/" as well, so a path has to be encoded segment by segment and joined afterwards.
QByteArray encoded(const QString& component) {
    return QUrl::toPercentEncoding(component);
}

// base + "/" + path (already encoded) + "?" + query (already encoded).
QUrl join(const QUrl& base, const QByteArray& path, const QByteArray& query = {}) {
    // The parts arrive already encoded, so the URL is assembled as bytes and read back with
    // fromEncoded; setting them as plain text could escape their "%" signs a second time.
    QByteArray text = base.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash);
    text += '/' + path;
    if (!query.isEmpty())
        text += '?' + query;
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

// Ports are compared as written: a URL with an explicit 443 and one without a port count as
// different origins, even under https.
bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(-1) == b.port(-1);
}

// Expects an id that passed isValidRepoID. Without a slash, indexOf gives -1 and the whole id
// would appear twice, "m" becoming "m/m".
QByteArray repoPath(const QString& repoID) {
    const qsizetype slash = repoID.indexOf(QLatin1Char('/'));
    return encoded(repoID.left(slash)) + '/' + encoded(repoID.mid(slash + 1));
}

} // namespace

// ---- Records ----

bool operator==(const HubService::GatedValue& a, const HubService::GatedValue& b) {
    // The kinds must match before std::get is used, which throws when asked for the alternative
    // not held.
    if (a.value.index() != b.value.index())
        return false;
    if (a.isFlag())
        return std::get<bool>(a.value) == std::get<bool>(b.value);
    return sameText(std::get<QString>(a.value), std::get<QString>(b.value));
}

bool operator==(const HubService::ModelConfigInfo& a, const HubService::ModelConfigInfo& b) {
    return sameText(a.modelType, b.modelType);
}

bool operator==(const HubService::ModelSummary& a, const HubService::ModelSummary& b) {
    // Order counts, and an absent list differs from an empty one. The sizes are compared first
    // because this form of std::equal reads as many elements from b as a has.
    const bool sameTags =
        a.tags.has_value() == b.tags.has_value() &&
        (!a.tags || (a.tags->size() == b.tags->size() &&
                     std::equal(a.tags->begin(), a.tags->end(), b.tags->begin(),
                                [](const QString& x, const QString& y) { return sameText(x, y); })));
    return sameText(a.id, b.id) && a.likes == b.likes && a.downloads == b.downloads && a.gated == b.gated &&
           sameTags && a.createdAt == b.createdAt && a.config == b.config;
}

bool operator==(const HubService::RepoFile::LFSInfo& a, const HubService::RepoFile::LFSInfo& b) {
    return sameText(a.oid, b.oid) && a.size == b.size;
}

bool operator==(const HubService::RepoFile& a, const HubService::RepoFile& b) {
    return sameText(a.type, b.type) && sameText(a.path, b.path) && a.size == b.size && a.lfs == b.lfs;
}

// The leading 0 or 1 keeps flags and modes apart. Text goes through hashText because equality goes
// through sameText: values that compare equal have to hash equal.
size_t qHash(const HubService::GatedValue& value, size_t seed) {
    if (value.isFlag())
        return qHashMulti(seed, 0, std::get<bool>(value.value));
    return qHashMulti(seed, 1, hashText(std::get<QString>(value.value), seed));
}

size_t qHash(const HubService::ModelConfigInfo& value, size_t seed) {
    return hashText(value.modelType, seed);
}

size_t qHash(const HubService::ModelSummary& value, size_t seed) {
    // Each step uses the hash so far as its seed, which makes the result depend on tag order, as
    // equality does. Presence goes in first to tell an absent list from an empty one.
    size_t tags = qHashMulti(seed, value.tags.has_value());
    if (value.tags)
        for (const QString& tag : *value.tags)
            tags = qHashMulti(tags, hashText(tag, seed));
    // These are the same fields operator== compares. A field hashed here but not compared there
    // would let equal summaries land in different buckets of a hash table.
    return qHashMulti(seed, hashText(value.id, seed), hashOptional(value.likes, seed),
                      hashOptional(value.downloads, seed), hashOptional(value.gated, seed), tags,
                      hashOptional(value.createdAt, seed), hashOptional(value.config, seed));
}

size_t qHash(const HubService::RepoFile::LFSInfo& value, size_t seed) {
    return qHashMulti(seed, hashText(value.oid, seed), hashOptional(value.size, seed));
}

size_t qHash(const HubService::RepoFile& value, size_t seed) {
    return qHashMulti(seed, hashText(value.type, seed), hashText(value.path, seed),
                      hashOptional(value.size, seed), hashOptional(value.lfs, seed));
}

HubService::ModelSummary HubService::ModelSummary::fromJson(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    ModelSummary s;
    s.id = o.at("id").toString();
    s.likes = optionalInt(o, "likes");
    s.downloads = optionalInt(o, "downloads");
    // The Hub sends either a boolean or a text for this key, so the JSON type decides which form
    // is stored.
    if (const Json::Value* gated = o.find("gated"))
        s.gated = gated->type() == Json::Value::Type::Bool ? GatedValue::flag(gated->toBool())
                                                           : GatedValue::mode(gated->toString());
    if (const Json::Value* tags = o.find("tags")) {
        QStringList list;
        for (const Json::Value& tag : tags->toArray())
            list.append(tag.toString());
        s.tags = std::move(list);
    }
    if (const Json::Value* created = o.find("createdAt")) {
        const QString text = created->toString();
        // A missing date is accepted, but one that is present and unreadable is an error, which
        // decodeList passes on as a DecodingError.
        s.createdAt = parseHubDate(text);
        if (!s.createdAt)
            throw Json::Error(("Bad date " + text).toStdString());
    }
    if (const Json::Value* config = o.find("config")) {
        const Json::Object& c = config->toObject();
        s.config = ModelConfigInfo{optionalText(c, "model_type")};
    }
    return s;
}

HubService::RepoFile HubService::RepoFile::fromJson(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    RepoFile f;
    f.type = o.at("type").toString();
    f.path = o.at("path").toString();
    f.size = optionalInt(o, "size");
    // An lfs object sets f.lfs even if it holds neither key, so its presence alone can be tested.
    if (const Json::Value* lfs = o.find("lfs")) {
        const Json::Object& l = lfs->toObject();
        f.lfs = LFSInfo{optionalText(l, "oid"), optionalInt(l, "size")};
    }
    return f;
}

// ---- Errors ----

HubService::HubError::HubError(Kind kind, QString sentence) : AppError(std::move(sentence)), m_kind(kind) {}

HubService::HubError HubService::HubError::http(int status, const QString& context) {
    // The context is filled in last, so a "%1" inside it is not taken for a placeholder.
    HubError e(Kind::http, QStringLiteral("Hugging Face returned HTTP %1 for %2.").arg(status).arg(context));
    e.m_status = status;
    e.m_context = context;
    return e;
}

// 30 reads "Try again in 30s."; without a number the sentence says "in a moment".
HubService::HubError HubService::HubError::rateLimited(std::optional<qint64> retryAfterSeconds) {
    const QString wait = retryAfterSeconds ? QString::number(*retryAfterSeconds) + QLatin1Char('s')
                                           : QStringLiteral("a moment");
    HubError e(Kind::rateLimited,
               QStringLiteral("Hugging Face rate limit reached. Try again in %1.").arg(wait));
    e.m_retryAfter = retryAfterSeconds;
    return e;
}

HubService::HubError HubService::HubError::gatedOrMissing(const QString& context) {
    HubError e(Kind::gatedOrMissing,
               context +
                   QStringLiteral(" requires access approval or does not exist. For gated models (Llama, "
                                  "Gemma), add a Hugging Face token in Settings."));
    e.m_context = context;
    return e;
}

HubService::HubError HubService::HubError::invalidResponse() {
    return HubError(Kind::invalidResponse, QStringLiteral("Unexpected response from Hugging Face."));
}

HubService::HubError HubService::HubError::invalidRepoID(const QString& repoID) {
    HubError e(Kind::invalidRepoID, repoID + QStringLiteral(" is not a valid Hugging Face repository id."));
    e.m_context = repoID;
    return e;
}

// The reader gets a general sentence; the parser's detail is kept apart in m_debug.
HubService::DecodingError::DecodingError(QString debugDescription)
    : AppError(QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format.")),
      m_debug(std::move(debugDescription)) {}

// ---- The client ----

QUrl HubService::publicHub() {
    return QUrl(QStringLiteral("https://huggingface.co"));
}

HubService::HubService(std::optional<QString> token, QUrl baseUrl, std::chrono::milliseconds timeout)
    : m_token(std::move(token)), m_base(std::move(baseUrl)), m_timeout(timeout) {}

QNetworkRequest HubService::request(const QUrl& url) const {
    QNetworkRequest r(url);
    r.setTransferTimeout(int(m_timeout.count()));
    // With the manual policy Qt hands over the 3xx answer itself, which lets fetch count the hops
    // and drop Authorization before the next one.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    r.setHeader(QNetworkRequest::UserAgentHeader, HubHttp::kUserAgent);
    // The token goes to the Hub's own host only.
    if (m_token && !m_token->isEmpty() && sameOrigin(url, m_base))
        r.setRawHeader("Authorization", "Bearer " + m_token->toUtf8());
    return r;
}

QUrl HubService::searchURL(const QString& query, Scope scope, Sort sort, int limit) const {
    // The query string is put together already encoded, and only the user's text needs escaping:
    // "a&b" becomes "a%26b" and cannot start a parameter of its own. For "llama" sorted by likes
    // with limit 20 in allMLX it ends in
    // "sort=likes&direction=-1&limit=20&config=true&search=llama&filter=mlx".
    QByteArray items = "pipeline_tag=text-generation&sort=";
    items += sort == Sort::downloads ? "downloads" : sort == Sort::likes ? "likes" : "createdAt";
    items += "&direction=-1&limit=" + QByteArray::number(limit) + "&config=true";
    if (!query.isEmpty())
        items += "&search=" + encoded(query);
    items += scope == Scope::allMLX ? "&filter=mlx" : "&author=mlx-community";
    return join(m_base, "api/models", items);
}

// The manager belongs to the thread that makes the first call, and Qt expects its requests to be
// made there. Callers hold the returned pointer for as long as they await, because a reply is a
// child of its manager and would die with it.
std::shared_ptr<QNetworkAccessManager> HubService::network() const {
    if (!*m_network)
        *m_network = std::shared_ptr<QNetworkAccessManager>(
            new QNetworkAccessManager, [](QNetworkAccessManager* n) { n->deleteLater(); });
    return *m_network;
}

// Holds copies of what callers need, since the reply itself is gone once fetch returns.
struct HubService::Answer {
    std::optional<int> status; // absent: the answer was not HTTP
    QByteArray body;           // read only for 200
    QByteArray link;
    QByteArray retryAfter;
};

// Takes the manager and the token by reference, so both must outlive the awaited task; search and
// files keep them in their own coroutine frames. Statuses other than 200 are returned, not thrown,
// because their meaning depends on the query.
QCoro::Task<HubService::Answer> HubService::fetch(QNetworkAccessManager& network, QUrl url,
                                                  const CancellationToken& cancel) const {
    QNetworkRequest next = request(url);
    // hop counts the redirects followed so far. With the limit at 20, up to 21 requests go out,
    // and a redirect in answer to the last one throws.
    for (int hop = 0;; ++hop) {
        cancel.throwIfCancelled();
        LaterPtr<QNetworkReply> reply(network.get(next));
        QPointer<QNetworkReply> weak(reply.get());
        // Aborting finishes the reply, and that wakes the co_await below. The registration is
        // declared after the reply and therefore dropped before it at the end of each hop.
        const auto registration = HubHttp::onCancelRun(cancel, reply.get(), [weak] {
            if (weak && !weak->isFinished())
                weak->abort();
        });
        co_await reply.get();
        // Must come before any look at the reply's error: an abort after cancellation carries the
        // same code as a time-out and would be reported as one.
        cancel.throwIfCancelled();
        if (const std::optional<QUrl> target = HubHttp::redirectTarget(*reply)) {
            if (hop >= HubHttp::kMaxRedirects)
                throw NetworkError::tooManyRedirects();
            next = HubHttp::redirected(next, *target);
            continue;
        }
        Answer answer;
        answer.status = HubHttp::statusOf(*reply);
        // Two cases have no status. Bytes that were not HTTP return an Answer without one, which
        // callers report as invalidResponse; anything else is a transport failure and throws.
        if (!answer.status) {
            if (HubHttp::isNotHttp(*reply))
                co_return answer;
            throw HubHttp::errorOf(*reply);
        }
        // The reply's error is consulted only for 200, because Qt also sets one for statuses such
        // as 404, where the status is the answer callers want.
        if (*answer.status == 200) {
            if (reply->error() != QNetworkReply::NoError)
                throw HubHttp::errorOf(*reply); // the body broke off
            answer.body = reply->readAll();
        }
        answer.link = reply->rawHeader("Link");
        answer.retryAfter = reply->rawHeader("Retry-After");
        co_return answer;
    }
}

QCoro::Task<QList<HubService::ModelSummary>> HubService::search(QString query, Scope scope, Sort sort,
                                                                int limit, CancellationToken cancel) const {
    // This local copy keeps the manager alive across the await.
    const std::shared_ptr<QNetworkAccessManager> network = this->network();
    const Answer answer = co_await fetch(*network, searchURL(query, scope, sort, limit), cancel);
    const QString context = QStringLiteral("search");
    if (!answer.status)
        throw HubError::invalidResponse();
    switch (*answer.status) {
    case 200:
        co_return decodeList<ModelSummary>(answer.body);
    case 401:
    case 403:
        throw HubError::gatedOrMissing(context);
    case 429:
        throw HubError::rateLimited(retryAfterSeconds(answer.retryAfter));
    default:
        throw HubError::http(*answer.status, context);
    }
}

QCoro::Task<QList<HubService::RepoFile>> HubService::files(QString repoID, CancellationToken cancel) const {
    // Checked before anything is sent, since repoPath relies on the single slash.
    if (!isValidRepoID(repoID))
        throw HubError::invalidRepoID(repoID);
    const std::shared_ptr<QNetworkAccessManager> network = this->network();
    QUrl url = join(m_base, "api/models/" + repoPath(repoID) + "/tree/main", "recursive=true");
    QList<RepoFile> all;
    // The first URL is included, so a link back to page one is also noticed as a loop.
    QSet<QUrl> visited{url};
    for (int page = 1;; ++page) {
        const Answer answer = co_await fetch(*network, url, cancel);
        if (!answer.status)
            throw HubError::invalidResponse();
        if (*answer.status == 401 || *answer.status == 403)
            throw HubError::gatedOrMissing(repoID);
        if (*answer.status != 200)
            throw HubError::http(*answer.status, repoID);
        const QList<RepoFile> entries = decodeList<RepoFile>(answer.body);
        // The paths come from the server. A single unacceptable one refuses the whole listing,
        // because skipping it would pass off an incomplete list as complete.
        for (const RepoFile& entry : entries)
            if (!isValidRepoPath(entry.path))
                throw HubError::invalidResponse();
        all += entries;
        // Three outcomes: nullopt means this was the last page, an invalid URL means a next page
        // was announced but cannot be used, and anything else is the address to load.
        const std::optional<QUrl> next = nextPage(answer.link);
        if (!next)
            co_return all;
        // A next page elsewhere, unusable, seen before or past the bound would leave a short
        // or endless listing: refuse it.
        if (!next->isValid() || !sameOrigin(*next, m_base) || visited.contains(*next) || page >= kMaxPages)
            throw HubError::invalidResponse();
        visited.insert(*next);
        url = *next;
    }
}

// Only the end of the path is compared, case-sensitively, so "sub/config.json" counts and
// "config.JSON" does not. The type test leaves out directories with such a name.
bool HubService::isRequired(const RepoFile& file) {
    return file.type == QLatin1String("file") &&
           (file.path.endsWith(QLatin1String(".safetensors")) || file.path.endsWith(QLatin1String(".json")) ||
            file.path.endsWith(QLatin1String(".jinja")));
}

QCoro::Task<HubService::RequiredFiles> HubService::requiredFiles(QString repoID,
                                                                 CancellationToken cancel) const {
    const QList<RepoFile> listing = co_await files(repoID, cancel);
    RequiredFiles required;
    for (const RepoFile& file : listing) {
        if (!isRequired(file))
            continue;
        required.files.append(file);
        // A file of unknown size adds 0, so the total can be lower than the real download. The
        // builtin reports a sum that does not fit, and the listing is then refused.
        if (__builtin_add_overflow(required.totalBytes, file.size.value_or(0), &required.totalBytes))
            throw HubError::invalidResponse();
    }
    co_return required;
}

QUrl HubService::resolveURL(const QString& repoID, const QString& path) const {
    if (!isValidRepoID(repoID))
        throw HubError::invalidRepoID(repoID);
    if (!isValidRepoPath(path))
        throw HubError::invalidResponse();
    // Segments are encoded one at a time so that the slashes between them survive: "org/m" with
    // "sub dir/a.json" gives "org/m/resolve/main/sub%20dir/a.json".
    QByteArray encodedPath = repoPath(repoID) + "/resolve/main";
    for (const QString& segment : path.split(QLatin1Char('/')))
        encodedPath += '/' + encoded(segment);
    return join(m_base, encodedPath);
}

// Looks for the entry marked as next in a Link header: from <U>; rel="next" it takes U. Entries
// are split at commas and their pieces at semicolons, and the first match decides.
std::optional<QUrl> HubService::nextPage(const QByteArray& linkHeader) {
    const auto trim = [](QByteArray piece) {
        qsizetype from = 0, to = piece.size();
        while (from < to && (piece[from] == ' ' || piece[from] == '\t'))
            ++from;
        while (to > from && (piece[to - 1] == ' ' || piece[to - 1] == '\t'))
            --to;
        return piece.mid(from, to - from);
    };
    for (const QByteArray& part : linkHeader.split(',')) {
        if (part.isEmpty())
            continue;
        QList<QByteArray> pieces;
        for (const QByteArray& piece : part.split(';'))
            if (!piece.isEmpty())
                pieces.append(trim(piece));
        // A usable entry has at least a target and one parameter, and the parameter must match
        // this exact spelling, quotes included.
        if (pieces.size() < 2 || !pieces.contains("rel=\"next\""))
            continue;
        const QByteArray& target = pieces.first();
        if (!target.startsWith('<') || !target.endsWith('>'))
            continue;
        const QUrl url = QUrl::fromEncoded(target.mid(1, target.size() - 2), QUrl::StrictMode);
        // An unusable target gives an invalid QUrl, not nullopt, so that files() refuses the
        // listing and does not mistake this page for the last. Relative addresses count as
        // unusable.
        return url.isValid() && !url.isRelative() && !url.host().isEmpty() ? url : QUrl();
    }
    return std::nullopt;
}

// Reads the form of Retry-After that gives seconds: "120" gives 120. The date form, an empty value
// or a lone sign gives nullopt, and the message then names no time.
std::optional<qint64> HubService::retryAfterSeconds(const QByteArray& value) {
    const qsizetype digitsFrom = (value.startsWith('+') || value.startsWith('-')) ? 1 : 0;
    if (value.size() == digitsFrom)
        return std::nullopt;
    // Checked by hand because toLongLong would also accept surrounding whitespace.
    for (qsizetype i = digitsFrom; i < value.size(); ++i)
        if (value[i] < '0' || value[i] > '9')
            return std::nullopt;
    bool ok = false;
    // ok turns false when the digits exceed 64 bits, which counts as no value.
    const qint64 seconds = value.toLongLong(&ok);
    return ok ? std::optional<qint64>(seconds) : std::nullopt;
}

// Expects the form "org/name": "name", "a/b/c" and "/name" all fail.
bool HubService::isValidRepoID(const QString& repoID) {
    static const QRegularExpression part(QStringLiteral("^[A-Za-z0-9._-]+$"));
    const QStringList parts = repoID.split(QLatin1Char('/'));
    if (parts.size() != 2)
        return false;
    // "." and ".." consist of permitted characters, so they are refused by name; in a URL path
    // they would mean a step and not a repository.
    for (const QString& p : parts)
        if (p == QLatin1String(".") || p == QLatin1String("..") || !part.match(p).hasMatch())
            return false;
    return true;
}

// For relative paths with "/" between the segments. A leading, trailing or doubled slash leaves an
// empty segment and fails, and ".." is refused because it would climb out of the folder the path
// is applied to. A name such as "..a" passes.
bool HubService::isValidRepoPath(const QString& path) {
    if (path.isEmpty() || path.contains(QChar(0)))
        return false;
    for (const QString& segment : path.split(QLatin1Char('/')))
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    return true;
}
