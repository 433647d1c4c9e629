#include "service/service.h"
#include "support/awaiting.h"
#include "support/cannedserver.h"
#include "support/memorysecretstore.h"
#include "support/referenceserver.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using quorvale::JSON;
using quorvale::Service;
using quorvale::ServiceError;
using quorvale::test::CannedServer;
using quorvale::test::finish;
using quorvale::test::ReferenceServer;

namespace {

const QString refused = QStringLiteral("Destino no permitido");

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

unsigned mode(const QString &path)
{
    struct stat st
    {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

std::string_view sv(const QString &s)
{
    static std::string keep;
    keep = s.toStdString();
    return keep;
}

// One call of the kind named, its answer dropped: what matters is how it fails.
QCoro::Task<> callOnce(Service *service, QString kind, QString target)
{
    if (kind == u"download")
        co_await service->download(QStringLiteral("/f"), target);
    else if (kind == u"json")
        co_await service->json(QStringLiteral("/f"), "GET");
    else
        co_await service->request(QStringLiteral("/f"), "GET", std::nullopt,
                                  QStringLiteral("text/plain"));
}

} // namespace

class ServiceTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    // Where requests may go, and what a refusal says.
    void destinationCheck_data();
    void destinationCheck();
    void statusMessages_data();
    void statusMessages();

    // Against the reference server.
    void authenticatedCallsReachTheServer();
    void refusalsCarryTheirStatusAndMessage();
    void refusedDestinationsNeverReachTheServer();
    void downloadsReplaceFilesPrivately();

    // Against a canned server, for answers the reference server never gives.
    void headersOfABodilessRequest();
    void answersTheServerNeverGives_data();
    void answersTheServerNeverGives();
    void transportFailuresSpeakTheInterfaceLanguage();

private:
    Service &service(const QUrl &origin, const QString &token = {});

    ReferenceServer m_server;
    quorvale::MemorySecretStore m_secrets;
    QList<QSslCertificate> m_authority;
    std::unique_ptr<Service> m_service;
    QTemporaryDir m_files;
    QString m_admin;
    QString m_adminToken;
};

void ServiceTest::initTestCase()
{
    QVERIFY(m_server.start());
    m_authority = QSslCertificate::fromPath(m_server.caFile());
    QCOMPARE(m_authority.size(), 1);
    m_admin = m_server.addAccount(QStringLiteral("ana@example.test"), QStringLiteral("Ana"));
    QVERIFY(!m_admin.isEmpty());
    m_adminToken = m_server.token(m_admin);
    QVERIFY(!m_adminToken.isEmpty());
}

Service &ServiceTest::service(const QUrl &origin, const QString &token)
{
    m_service = std::make_unique<Service>(m_secrets, origin, m_authority);
    if (!token.isEmpty())
        m_service->setToken(token);
    return *m_service;
}

void ServiceTest::destinationCheck_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("sentTo"); // empty: refused
    const auto row = [](const char *name, const char *path, const char *sentTo) {
        QTest::newRow(name) << QString::fromUtf8(path) << QString::fromUtf8(sentTo);
    };
    row("api path", "/api/workspace", "https://localhost:8443/api/workspace");
    row("query kept as built", "/api/recordings?pageId=a%20b",
        "https://localhost:8443/api/recordings?pageId=a%20b");
    row("absolute url on the origin", "https://localhost:8443/x", "https://localhost:8443/x");
    row("scheme and host in capitals", "HTTPS://LOCALHOST:8443/x", "https://localhost:8443/x");
    row("dot segments stay on the origin", "/a/../b", "https://localhost:8443/b");
    row("fragment", "/x#y", "https://localhost:8443/x#y");
    row("another host", "https://evil.test/x", "");
    row("plain http on the origin", "http://localhost:8443/x", "");
    row("origin as user info", "https://localhost:8443@evil.test/x", "");
    row("user info on the origin", "https://evil.test@localhost:8443/x", "");
    row("backslash before @", "https://localhost:8443\\@evil.test/x", "");
    row("backslash path", "\\\\evil.test\\x", "");
    row("scheme-relative", "//evil.test/x", "");
    row("scheme without slashes", "https:evil.test/x", "");
    row("trailing dot host", "https://localhost.:8443/x", "");
    row("percent-encoded host", "https://loc%61lhost:8443/x", "");
    row("cyrillic look-alike", "https://lоcalhost:8443/x", "");
    row("punycode host", "https://xn--lcalhost-9xf:8443/x", "");
    row("other port", "https://localhost:9443/x", "");
    row("default port", "https://localhost/x", "");
    row("leading space", " https://localhost:8443/x", "");
    row("space in the path", "/api/a b", "");
    row("newline", "/api/x\n", "");
    row("tab", "/api/\tx", "");
    row("empty", "", "");
    row("file url", "file:///etc/passwd", "");
    row("javascript", "javascript:alert(1)", "");
    row("ftp on the host", "ftp://localhost:8443/", "");
}

void ServiceTest::destinationCheck()
{
    QFETCH(QString, path);
    QFETCH(QString, sentTo);
    quorvale::MemorySecretStore secrets;
    Service s(secrets, QUrl(QStringLiteral("https://localhost:8443")), {});
    try {
        const QUrl url = s.destination(path);
        QVERIFY2(!sentTo.isEmpty(), qPrintable(QStringLiteral("accepted: ") + url.toString()));
        QCOMPARE(url.toString(QUrl::FullyEncoded), sentTo);
    } catch (const ServiceError &e) {
        QVERIFY2(sentTo.isEmpty(), qPrintable(QStringLiteral("refused: ") + path));
        QCOMPARE(e.status(), 0);
        QCOMPARE(e.message(), refused);
    }
}

void ServiceTest::statusMessages_data()
{
    QTest::addColumn<qint64>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    const QString general = QStringLiteral("No se pudo completar la operación (%1): %2");
    QTest::newRow("401 ignores the server's text")
        << qint64(401) << QByteArray(R"({"error":"x"})")
        << QStringLiteral("La sesión venció. Vuelve a iniciar sesión.");
    QTest::newRow("403") << qint64(403) << QByteArray("{}")
                         << QStringLiteral("Esta cuenta no tiene acceso aprobado.");
    QTest::newRow("409") << qint64(409) << QByteArray(R"({"error":"stale"})")
                         << QStringLiteral(
                                "Hay cambios nuevos en el servidor. Tus cambios siguen aquí; "
                                "expórtalos antes de recargar.");
    QTest::newRow("500 with error text") << qint64(500) << QByteArray(R"({"error":"disco lleno"})")
                                         << general.arg(500).arg(QStringLiteral("disco lleno"));
    QTest::newRow("500 not JSON") << qint64(500) << QByteArray("<html>oops</html>")
                                  << general.arg(500).arg(QString());
    QTest::newRow("error not a text")
        << qint64(422) << QByteArray(R"({"error":{"code":1}})") << general.arg(422).arg(QString());
    QTest::newRow("error text with placeholders")
        << qint64(500) << QByteArray(R"({"error":"%1 %2"})")
        << QStringLiteral("No se pudo completar la operación (500): %1 %2");
    QTest::newRow("no HTTP status") << qint64(0) << QByteArray() << general.arg(0).arg(QString());
}

void ServiceTest::statusMessages()
{
    QFETCH(qint64, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const ServiceError e = ServiceError::fromResponse(status, body);
    QCOMPARE(e.status(), status);
    QCOMPARE(e.message(), message);
    QCOMPARE(QString::fromUtf8(e.what()), message);
    QCOMPARE(quorvale::describe(e), message);
}

void ServiceTest::authenticatedCallsReachTheServer()
{
    Service &s = service(m_server.origin(), m_adminToken);
    const auto me = finish(s.json(QStringLiteral("/auth/me"), "GET"));
    QVERIFY2(me.ok(), qPrintable(me.serviceError ? me.serviceError->message() : me.otherError));
    QCOMPARE(me.value->operator[]("account").id(), sv(m_admin));
    QCOMPARE(me.value->operator[]("account")["status"].stringValue(), std::string_view("approved"));

    QCOMPARE(JSON::decode(m_server.accessLog().last().toStdString())["authorization"], JSON(true));

    // Without a token nothing identifies the caller.
    s.setToken(std::nullopt);
    const auto anonymous = finish(s.json(QStringLiteral("/auth/me"), "GET"));
    QVERIFY(anonymous.serviceError);
    QCOMPARE(JSON::decode(m_server.accessLog().last().toStdString())["authorization"], JSON(false));
}

void ServiceTest::refusalsCarryTheirStatusAndMessage()
{
    // Expired session; an account waiting for approval; a save based on a revision the server
    // has moved past. What each says is in statusMessages.
    Service &s = service(m_server.origin(), QStringLiteral("not-a-token"));
    const auto me = finish(s.json(QStringLiteral("/auth/me"), "GET"));
    QVERIFY(me.serviceError);
    QCOMPARE(me.serviceError->status(), 401);
    QCOMPARE(me.serviceError->message(),
             QStringLiteral("La sesión venció. Vuelve a iniciar sesión."));

    s.setToken(m_server.token(
        m_server.addAccount(QStringLiteral("beto@example.test"), QStringLiteral("Beto"))));
    const auto workspace = finish(s.json(QStringLiteral("/api/workspace"), "GET"));
    QVERIFY(workspace.serviceError);
    QCOMPARE(workspace.serviceError->status(), 403);

    s.setToken(m_adminToken);
    const JSON stale = JSON::object({{"revision", -1}, {"workspace", JSON::object()}});
    const auto saved = finish(s.json(QStringLiteral("/api/workspace"), "PUT", stale));
    QVERIFY(saved.serviceError);
    QCOMPARE(saved.serviceError->status(), 409);
}

void ServiceTest::refusedDestinationsNeverReachTheServer()
{
    Service &s = service(m_server.origin(), m_adminToken);
    const qsizetype before = m_server.accessLog().size();
    const int port = m_server.port();
    const QStringList paths = {
        QStringLiteral("http://localhost:%1/auth/me").arg(port),
        QStringLiteral("https://127.0.0.1:%1/auth/me").arg(port),
        QStringLiteral("//127.0.0.1:%1/auth/me").arg(port),
    };
    for (const QString &path : paths) {
        const auto r =
            finish(s.request(path, "GET", std::nullopt, QStringLiteral("application/json")));
        QVERIFY2(r.serviceError, qPrintable(path));
        QCOMPARE(r.serviceError->message(), refused);
        const auto d = finish(s.download(path, m_files.filePath(QStringLiteral("never"))));
        QVERIFY(d.serviceError);
        QCOMPARE(d.serviceError->status(), 0);
    }
    QCOMPARE(m_server.accessLog().size(), before);
    QVERIFY(!QFile::exists(m_files.filePath(QStringLiteral("never"))));
}

void ServiceTest::downloadsReplaceFilesPrivately()
{
    Service &s = service(m_server.origin(), m_adminToken);
    const QByteArray first(70'000, 'a');
    const QByteArray second = QByteArray("segunda grabación ").repeated(5000);
    QString urls[2];
    int i = 0;
    for (const QByteArray &audio : {first, second}) {
        const auto uploaded = finish(
            s.request(QStringLiteral("/api/recordings?pageId=p1&name=m.m4a&uploadId=u%1").arg(i),
                      "POST", audio, QStringLiteral("audio/mp4")));
        QVERIFY(uploaded.ok());
        const JSON record = JSON::decode(uploaded.value->toStdString());
        urls[i++] = QString::fromStdString(std::string(record["audioUrl"].stringValue()));
    }

    const QString target = m_files.filePath(QStringLiteral("sub/dir/audio.m4a"));
    QVERIFY(finish(s.download(urls[0], target)).ok());
    QCOMPARE(readAll(target), first);
    QCOMPARE(mode(target), 0600u);

    // An existing file, even a world-readable one, is replaced whole and made private.
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ReadOther);
    QVERIFY(finish(s.download(urls[1], target)).ok());
    QCOMPARE(readAll(target), second);
    QCOMPARE(mode(target), 0600u);

    // A refused download leaves it untouched and no stray file beside it.
    const auto missing = finish(s.download(QStringLiteral("/api/recordings/nope/audio"), target));
    QVERIFY(missing.serviceError);
    QCOMPARE(missing.serviceError->status(), 404);
    QCOMPARE(missing.serviceError->message(),
             QStringLiteral("No se pudo descargar el archivo (404)."));
    QCOMPARE(readAll(target), second);
    QCOMPARE(
        QDir(m_files.filePath(QStringLiteral("sub/dir"))).entryList(QDir::Files | QDir::Hidden),
        QStringList{QStringLiteral("audio.m4a")});
}

void ServiceTest::headersOfABodilessRequest()
{
    CannedServer canned(m_server.dataDir() + QStringLiteral("/server.pem"),
                        m_server.dataDir() + QStringLiteral("/server-key.pem"));
    QVERIFY(canned.listen());
    canned.reply(CannedServer::response(200, R"({"ok":true})"));
    canned.reply(CannedServer::response(200, R"({"ok":true})"));
    canned.reply(CannedServer::response(204, {}));

    Service &s = service(canned.origin());
    QVERIFY(finish(s.json(QStringLiteral("/api/meetings"), "GET")).ok());
    s.setToken(QStringLiteral("abc.123"));
    QVERIFY(finish(s.json(QStringLiteral("/api/workspace"), "PUT", JSON::object({{"revision", 3}})))
                .ok());
    // No content is an empty answer where no JSON is asked for.
    const auto raw = finish(s.request(QStringLiteral("/auth/logout"), "POST", std::nullopt,
                                      QStringLiteral("application/json")));
    QVERIFY(raw.ok() && raw.value->isEmpty());

    QCOMPARE(canned.requests().size(), 3);
    const auto &get = canned.requests()[0];
    QCOMPARE(get.method, QByteArray("GET"));
    QCOMPARE(get.target, QByteArray("/api/meetings"));
    QCOMPARE(get.headers.value("content-type"), QByteArray("application/json"));
    QVERIFY(!get.headers.contains("authorization"));
    QVERIFY(!get.headers.contains("cookie"));
    QVERIFY(get.body.isEmpty());
    const auto &put = canned.requests()[1];
    QCOMPARE(put.method, QByteArray("PUT"));
    QCOMPARE(put.headers.value("authorization"), QByteArray("Bearer abc.123"));
    QCOMPARE(put.body, QByteArray(R"({"revision":3})"));
}

void ServiceTest::answersTheServerNeverGives_data()
{
    QTest::addColumn<QByteArray>("raw"); // empty: silence
    QTest::addColumn<bool>("hold");      // the connection stays open after it
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("idleLimit"); // milliseconds; 0: the default
    QTest::addColumn<int>("totalLimit");
    QTest::addColumn<int>("status"); // of the refusal; -1: no refusal but a failure
    QTest::addColumn<QString>("error");

    const QByteArray cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n1234567";
    const QByteArray cutRefusal = "HTTP/1.1 500 No\r\nContent-Length: 100\r\n\r\n{\"error";
    const QString closed =
        QStringLiteral("La conexión se cerró antes de terminar la transferencia.");
    const QString late = QStringLiteral("El servidor no respondió a tiempo.");
    const QString json = QStringLiteral("json");
    const QString request = QStringLiteral("request");
    const QString download = QStringLiteral("download");
    // Closed mid-body: no bytes returned, whatever the status was.
    QTest::newRow("closed mid-body") << cut << false << request << 0 << 0 << -1 << closed;
    QTest::newRow("closed mid-refusal") << cutRefusal << false << json << 0 << 0 << -1 << closed;
    QTest::newRow("closed mid-download") << cut << false << download << 0 << 0 << -1 << closed;
    // Silent before or after the headers: the idle limit, then the total one.
    QTest::newRow("silent") << QByteArray() << false << json << 300 << 0 << -1 << late;
    QTest::newRow("silent download") << QByteArray() << false << download << 0 << 300 << -1 << late;
    QTest::newRow("silent after the headers") << cut << true << request << 300 << 0 << -1 << late;
    QTest::newRow("download past the total limit")
        << cut << true << download << 0 << 300 << -1 << late;
    // A download takes nothing but a whole file.
    QTest::newRow("partial content")
        << CannedServer::response(206, "partial", "Content-Range: bytes 0-6/100\r\n") << false
        << download << 0 << 0 << 206 << QStringLiteral("No se pudo descargar el archivo (206).");
    QTest::newRow("no content") << CannedServer::response(204, {}) << false << download << 0 << 0
                                << 204 << QStringLiteral("No se pudo descargar el archivo (204).");
    // Not followed: the token would go wherever the server says.
    QTest::newRow("redirect") << CannedServer::response(302, {},
                                                        "Location: https://127.0.0.1:1/steal\r\n")
                              << false << json << 0 << 0 << 302 << QString();
    // A parse error, not a refusal.
    QTest::newRow("no JSON where JSON is expected")
        << CannedServer::response(204, {}) << false << json << 0 << 0 << -1 << QString();
    QTest::newRow("HTML where JSON is expected")
        << CannedServer::response(200, "<html>not json</html>") << false << json << 0 << 0 << -1
        << QStringLiteral("invalid JSON");
    QTest::newRow("refusal in the server's words")
        << CannedServer::response(500, R"({"error":"base de datos caída"})") << false << json << 0
        << 0 << 500
        << QStringLiteral("No se pudo completar la operación (500): base de datos caída");
}

void ServiceTest::answersTheServerNeverGives()
{
    QFETCH(QByteArray, raw);
    QFETCH(bool, hold);
    QFETCH(QString, call);
    QFETCH(int, idleLimit);
    QFETCH(int, totalLimit);
    QFETCH(int, status);
    QFETCH(QString, error);
    CannedServer canned(m_server.dataDir() + QStringLiteral("/server.pem"),
                        m_server.dataDir() + QStringLiteral("/server-key.pem"));
    QVERIFY(canned.listen());
    if (hold)
        canned.replyAndHold(raw);
    else
        canned.reply(raw);
    Service &s = service(canned.origin(), QStringLiteral("secret"));
    using std::chrono::milliseconds;
    s.setTimeouts(milliseconds(idleLimit ? idleLimit : 30000),
                  milliseconds(totalLimit ? totalLimit : 30000));
    QTemporaryDir directory;
    const QString target = directory.filePath(QStringLiteral("kept.bin"));
    writeFile(target, "original");

    const auto outcome = finish(callOnce(&s, call, target));
    QVERIFY(!outcome.ok());
    if (status < 0) {
        QVERIFY2(!outcome.serviceError, qPrintable(outcome.error));
        QVERIFY2(!outcome.otherError.isEmpty() && outcome.otherError.contains(error),
                 qPrintable(outcome.otherError));
    } else {
        QVERIFY(outcome.serviceError);
        QCOMPARE(outcome.serviceError->status(), status);
        QVERIFY2(outcome.serviceError->message().contains(error),
                 qPrintable(outcome.serviceError->message()));
    }
    // A failed download leaves the old file whole and nothing beside it.
    QCOMPARE(readAll(target), QByteArray("original"));
    QCOMPARE(QDir(directory.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("kept.bin")});
    if (call == u"download" && !canned.requests().isEmpty())
        QVERIFY(!canned.requests().first().headers.contains("content-type"));
}

void ServiceTest::transportFailuresSpeakTheInterfaceLanguage()
{
    // The development authority is not trusted here.
    quorvale::MemorySecretStore secrets;
    Service untrusting(secrets, m_server.origin(), {});
    const auto r = finish(untrusting.json(QStringLiteral("/auth/me"), "GET"));
    QVERIFY(!r.ok() && !r.serviceError);
    QCOMPARE(r.otherError, QStringLiteral("No se aceptó el certificado del servidor."));

    QTcpServer closed; // a port known to be free: taken, then given back
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QUrl origin(QStringLiteral("https://localhost:%1").arg(closed.serverPort()));
    closed.close();
    QString language = QStringLiteral("en");
    Service &s = service(origin);
    s.setLanguage([&language] { return language; });
    QCOMPARE(finish(s.json(QStringLiteral("/auth/me"), "GET")).otherError,
             QStringLiteral("The server refused the connection."));
    language = QStringLiteral("fr");
    QCOMPARE(finish(s.json(QStringLiteral("/auth/me"), "GET")).otherError,
             QStringLiteral("El servidor rechazó la conexión."));

    Service &unknown = service(QUrl(QStringLiteral("https://quorvale.invalid")));
    unknown.setLanguage([] { return QStringLiteral("en"); });
    QCOMPARE(finish(unknown.json(QStringLiteral("/auth/me"), "GET")).otherError,
             QStringLiteral("The server could not be found."));
}

QTEST_GUILESS_MAIN(ServiceTest)
#include "tst_service.moc"
