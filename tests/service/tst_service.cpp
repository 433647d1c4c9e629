#include "service/service.h"
#include "support/awaiting.h"
#include "support/cannedserver.h"
#include "support/files.h"
#include "support/memorysecretstore.h"
#include "support/referenceserver.h"

#include <QRandomGenerator>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorvale;
using namespace quorvale::test;

namespace {

const QString refused = "Destino no permitido";

// The status of the refusal, or -1 when the call did not end in one.
template <typename T>
int statusOf(const Outcome<T> &outcome)
{
    return outcome.serviceError ? static_cast<int>(outcome.serviceError->status()) : -1;
}

// One call of the kind named, its answer dropped: what matters is how it fails.
QCoro::Task<> callOnce(Service *service, QString kind, QString target)
{
    if (kind == u"download")
        co_await service->download("/f", target);
    else if (kind == u"json")
        co_await service->json("/f", "GET");
    else
        co_await service->request("/f", "GET", std::nullopt, "text/plain");
}

// The recordings the server holds for a page.
qsizetype recordingsOf(Service &service, const QString &pageId)
{
    const auto list =
        finish(service.json(QStringLiteral("/api/recordings?pageId=") + pageId, "GET"));
    return list.ok() ? static_cast<qsizetype>((*list.value)["recordings"].size()) : -1;
}

} // namespace

class ServiceTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.start());
        m_admin = m_server.addAccount("ana@example.test", "Ana");
        QVERIFY(!m_admin.isEmpty());
    }

    // Where requests may go, and what a refusal says.
    void destinationCheck_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("sentTo"); // empty: refused
        const auto row = [](const char *name, const char *path, const char *sentTo) {
            QTest::newRow(name) << QString::fromUtf8(path) << QString::fromUtf8(sentTo);
        };
        row("api path", "/api/workspace", "https://localhost:8443/api/workspace");
        row("dot segments stay on the origin", "/a/../b", "https://localhost:8443/b");
        row("another host", "https://evil.test/x", "");
        row("origin as user info", "https://localhost:8443@evil.test/x", "");
        row("backslash before @", "https://localhost:8443\\@evil.test/x", "");
        row("plain http on the origin", "http://localhost:8443/x", "");
        row("scheme-relative", "//evil.test/x", "");
        row("other port", "https://localhost:9443/x", "");
        row("newline", "/api/x\n", "");
    }

    void destinationCheck()
    {
        QFETCH(QString, path);
        QFETCH(QString, sentTo);
        Service s(m_secrets, QUrl("https://localhost:8443"), {});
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

    void statusMessages_data()
    {
        QTest::addColumn<qint64>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        const QString general = "No se pudo completar la operación (%1): %2";
        QTest::newRow("401 ignores the server's text")
            << qint64(401) << QByteArray(R"({"error":"x"})")
            << "La sesión venció. Vuelve a iniciar sesión.";
        QTest::newRow("500 with error text")
            << qint64(500) << QByteArray(R"({"error":"disco lleno"})")
            << general.arg(500).arg(QStringLiteral("disco lleno"));
        QTest::newRow("500 not JSON")
            << qint64(500) << QByteArray("<html>oops</html>") << general.arg(500).arg(QString());
        QTest::newRow("error text with placeholders")
            << qint64(500) << QByteArray(R"({"error":"%1 %2"})")
            << "No se pudo completar la operación (500): %1 %2";
    }

    void statusMessages()
    {
        QFETCH(qint64, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        const ServiceError e = ServiceError::fromResponse(status, body);
        QCOMPARE(e.status(), status);
        QCOMPARE(describe(e), message);
    }

    // Against the reference server.
    void callsAreAuthenticatedAndRefusalsCarryTheirStatus()
    {
        Service &s = service(m_server.origin(), m_server.token(m_admin));
        const auto me = finish(s.json("/auth/me", "GET"));
        QVERIFY2(me.ok(), qPrintable(me.error));
        QCOMPARE((*me.value)["account"]["id"], JSON(m_admin.toStdString()));

        // A save on a revision the server has moved past.
        const JSON stale = JSON::object({{"revision", -1}, {"workspace", JSON::object()}});
        QCOMPARE(statusOf(finish(s.json("/api/workspace", "PUT", stale))), 409);
    }

    void refusedDestinationsNeverReachTheServer()
    {
        Service &s = service(m_server.origin(), m_server.token(m_admin));
        const qsizetype before = m_server.accessLog().size();
        const QString never = m_files.filePath("never");
        // The same server by another name (the destination check has the other ways).
        const QString path = QStringLiteral("https://127.0.0.1:%1/auth/me").arg(m_server.port());
        const auto r = finish(s.request(path, "GET", std::nullopt, "text/plain"));
        QVERIFY(r.serviceError && r.serviceError->message() == refused);
        QCOMPARE(statusOf(finish(s.download(path, never))), 0);
        QCOMPARE(m_server.accessLog().size(), before);
        QVERIFY(!QFile::exists(never));
    }

    void downloadsReplaceFilesPrivately()
    {
        Service &s = service(m_server.origin(), m_server.token(m_admin));
        const QByteArray audio(70'000, 'a');
        const auto uploaded = finish(s.request("/api/recordings?pageId=p1&name=m.m4a&uploadId=u1",
                                               "POST", audio, "audio/mp4"));
        QVERIFY(uploaded.ok());
        const QString url =
            str(JSON::decode(uploaded.value->toStdString())["audioUrl"].stringValue());

        const QString target = m_files.filePath("sub/dir/audio.m4a");
        QVERIFY(finish(s.download(url, target)).ok());
        QCOMPARE(readAll(target), audio);
        QCOMPARE(mode(target), 0600);

        // An existing file, even a world-readable one, is replaced whole and made private.
        QVERIFY(writeAll(target, "an older, longer file than the one on the server" + audio));
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0644), 0);
        QVERIFY(finish(s.download(url, target)).ok());
        QCOMPARE(readAll(target), audio);
        QCOMPARE(mode(target), 0600);

        // A refused download leaves it untouched and no stray file beside it.
        const auto missing = finish(s.download("/api/recordings/nope/audio", target));
        QCOMPARE(statusOf(missing), 404);
        QCOMPARE(readAll(target), audio);
        QCOMPARE(entries(m_files.filePath("sub/dir")), QStringList{"audio.m4a"});
    }

    void uploadsStreamFilesWhole()
    {
        Service &s = service(m_server.origin(), m_server.token(m_admin));
        QByteArray audio(6 * 1024 * 1024 + 123, 0); // the tail past the last whole word stays 0
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(audio.data()), audio.size() / 4);
        const QString file = m_files.filePath("grabación.m4a");
        QVERIFY(writeAll(file, audio));

        QList<QPair<qint64, qint64>> steps;
        const auto uploaded = finish(s.upload("/api/recordings?pageId=up1&name=grabacion.m4a", file,
                                              "audio/mp4", [&steps](qint64 sent, qint64 total) {
                                                  steps.append({sent, total});
                                              }));
        QVERIFY2(uploaded.ok(), qPrintable(uploaded.error));
        const JSON recording = JSON::decode(uploaded.value->toStdString());
        QCOMPARE(recording["mimeType"], JSON("audio/mp4"));

        // Byte for byte, read back through the server.
        const QString back = m_files.filePath("back.m4a");
        QVERIFY(finish(s.download(str(recording["audioUrl"].stringValue()), back)).ok());
        QVERIFY(readAll(back) == audio);

        // Progress only moves forward, over the file's own total, and ends complete.
        QVERIFY(!steps.isEmpty());
        QCOMPARE(steps.last(), qMakePair(qint64(audio.size()), qint64(audio.size())));
        for (qsizetype i = 0; i < steps.size(); ++i) {
            QCOMPARE(steps[i].second, qint64(audio.size()));
            if (i > 0)
                QVERIFY2(steps[i].first >= steps[i - 1].first, qPrintable(QString::number(i)));
        }

        // An empty file is sent as such; the server's refusal comes back with its status.
        const QString empty = m_files.filePath("empty.m4a");
        QVERIFY(writeAll(empty, {}));
        const auto nothing =
            finish(s.upload("/api/recordings?pageId=up1&name=e.m4a", empty, "audio/mp4"));
        QCOMPARE(statusOf(nothing), 400);
        QCOMPARE(recordingsOf(s, "up1"), 1);
    }

    void uploadsThatCannotStartOrAreRefused()
    {
        const QString token = m_server.token(m_admin);
        Service &s = service(m_server.origin(), token);
        const QString path = "/api/recordings?pageId=up2&name=m.m4a";
        const qsizetype logged = m_server.accessLog().size();

        // What cannot be read as a file of known length is refused here, naming it, and nothing
        // goes out: a pipe would otherwise hang the upload or be held whole in memory.
        const QString missing = m_files.filePath("no-such.m4a");
        const QString pipe = m_files.filePath("pipe.m4a");
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        for (const QString &file : {missing, pipe, m_files.path()}) {
            const auto r = finish(s.upload(path, file, "audio/mp4"), std::chrono::seconds(10));
            QVERIFY2(!r.ok() && !r.serviceError, qPrintable(file + QStringLiteral(": ") + r.error));
            QVERIFY2(r.otherError.startsWith(QStringLiteral("No se pudo leer ") + file),
                     qPrintable(r.otherError));
        }
        QCOMPARE(m_server.accessLog().size(), logged);
        QCOMPARE(recordingsOf(s, "up2"), 0);

        // A session ended on the server: the refusal arrives with its status, after a body of
        // several megabytes, and nothing is stored.
        const QString file = m_files.filePath("refused.m4a");
        QVERIFY(writeAll(file, QByteArray(3 * 1024 * 1024, 'r')));
        QVERIFY(finish(s.request("/auth/logout", "POST", std::nullopt, "application/json")).ok());
        QCOMPARE(statusOf(finish(s.upload(path, file, "audio/mp4"))), 401);
        s.setToken(m_server.token(m_admin));
        QCOMPARE(recordingsOf(s, "up2"), 0);
    }

    // Against a canned server, for answers the reference server never gives.
    void headersOfABodilessRequest()
    {
        const auto server = canned();
        QVERIFY(server);
        server->reply(CannedServer::response(204, {}));
        // No content is an empty answer where no JSON is asked for; nothing names a caller
        // without a token.
        const auto raw =
            finish(service(server->origin())
                       .request("/auth/logout", "POST", std::nullopt, "application/json"));
        QVERIFY(raw.ok() && raw.value->isEmpty());
        const auto &sent = server->requests().at(0);
        QVERIFY(!sent.headers.contains("authorization") && !sent.headers.contains("cookie"));
        QVERIFY(sent.body.isEmpty());
    }

    void answersTheServerNeverGives_data()
    {
        QTest::addColumn<QByteArray>("raw"); // empty: silence
        QTest::addColumn<bool>("hold");      // the connection stays open after it
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("idleLimit"); // milliseconds; 0: the default
        QTest::addColumn<int>("totalLimit");
        QTest::addColumn<int>("status"); // of the refusal; -1: no refusal but a failure
        QTest::addColumn<QString>("error");

        const QByteArray cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n1234567";
        const QString closed = "La conexión se cerró antes de terminar la transferencia.";
        const QString late = "El servidor no respondió a tiempo.";
        // Closed mid-body: no bytes returned, whatever the status was.
        QTest::newRow("closed mid-body") << cut << false << "request" << 0 << 0 << -1 << closed;
        QTest::newRow("closed mid-download")
            << cut << false << "download" << 0 << 0 << -1 << closed;
        // Silent before or after the headers: the idle limit, then the total one.
        QTest::newRow("silent") << QByteArray() << false << "json" << 300 << 0 << -1 << late;
        QTest::newRow("silent after the headers")
            << cut << true << "request" << 300 << 0 << -1 << late;
        QTest::newRow("download past the total limit")
            << cut << true << "download" << 0 << 300 << -1 << late;
        // A download takes nothing but a whole file.
        QTest::newRow("partial content")
            << CannedServer::response(206, "partial", "Content-Range: bytes 0-6/100\r\n") << false
            << "download" << 0 << 0 << 206 << "No se pudo descargar el archivo (206).";
        // Not followed: the token would go wherever the server says.
        QTest::newRow("redirect") << CannedServer::response(
                                         302, {}, "Location: https://127.0.0.1:1/steal\r\n")
                                  << false << "json" << 0 << 0 << 302 << QString();
        // A parse error, not a refusal, and never an empty success.
        QTest::newRow("no JSON where JSON is expected")
            << CannedServer::response(204, {}) << false << "json" << 0 << 0 << -1 << QString();
    }

    void answersTheServerNeverGives()
    {
        QFETCH(QByteArray, raw);
        QFETCH(bool, hold);
        QFETCH(QString, call);
        QFETCH(int, idleLimit);
        QFETCH(int, totalLimit);
        QFETCH(int, status);
        QFETCH(QString, error);
        const auto server = canned();
        QVERIFY(server);
        if (hold)
            server->replyAndHold(raw);
        else
            server->reply(raw);
        Service &s = service(server->origin(), "secret");
        using std::chrono::milliseconds;
        s.setTimeouts(milliseconds(idleLimit ? idleLimit : 30000),
                      milliseconds(totalLimit ? totalLimit : 30000));
        QTemporaryDir directory;
        const QString target = directory.filePath("kept.bin");
        QVERIFY(writeAll(target, "original"));

        const auto outcome = finish(callOnce(&s, call, target));
        QVERIFY(!outcome.ok());
        QCOMPARE(statusOf(outcome), status);
        QVERIFY2(!outcome.error.isEmpty() && outcome.error.contains(error),
                 qPrintable(outcome.error));
        // A failed download leaves the old file whole and nothing beside it.
        QCOMPARE(readAll(target), QByteArray("original"));
        QCOMPARE(entries(directory.path()), QStringList{"kept.bin"});
    }

    void transportFailuresSpeakTheInterfaceLanguage()
    {
        // The development authority is not trusted here.
        Service untrusting(m_secrets, m_server.origin(), {});
        const auto r = finish(untrusting.json("/auth/me", "GET"));
        QCOMPARE(statusOf(r), -1);
        QCOMPARE(r.otherError, "No se aceptó el certificado del servidor.");

        QTcpServer closed; // a port known to be free: taken, then given back
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QUrl origin(QStringLiteral("https://localhost:%1").arg(closed.serverPort()));
        closed.close();
        QString language = "en";
        Service &s = service(origin);
        s.setLanguage([&language] { return language; });
        QCOMPARE(finish(s.json("/auth/me", "GET")).otherError,
                 "The server refused the connection.");
        language = "fr";
        QCOMPARE(finish(s.json("/auth/me", "GET")).otherError, "El servidor rechazó la conexión.");
    }

private:
    Service &service(const QUrl &origin, const QString &token = {})
    {
        m_service = std::make_unique<Service>(m_secrets, origin,
                                              QSslCertificate::fromPath(m_server.caFile()));
        if (!token.isEmpty())
            m_service->setToken(token);
        return *m_service;
    }

    std::unique_ptr<CannedServer> canned() { return CannedServer::besides(m_server); }

    ReferenceServer m_server;
    MemorySecretStore m_secrets;
    std::unique_ptr<Service> m_service;
    QTemporaryDir m_files;
    QString m_admin;
};

QTEST_GUILESS_MAIN(ServiceTest)
#include "tst_service.moc"
