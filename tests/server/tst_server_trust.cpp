// Who may talk to the real qav-server over HTTP: sessions, the operator's own venue, sign-in
// throttling, replayed verifications, private files and passwords kept off the command line, on
// SQLite and PostgreSQL.

#include "server/accounts/passwords.h"
#include "server/accounts/signinthrottle.h"
#include "server/base/printable.h"
#include "server/cli/demoseed.h"
#include "server/storage/storage.h"
#include "tests/server/testsupport.h"
#include "tests/support/GateClient.h"
#include "tests/support/RawHttp.h"
#include "tests/support/ServerProcess.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace qav;

namespace {

QByteArray signInCmd(const QByteArray &id, const QByteArray &password)
{
    return qavtest::signInText(QString::fromUtf8(id), QString::fromUtf8(password));
}

QByteArray verifyCmd(const QByteArray &ticket, const QByteArray &op = "gate01",
                     const QByteArray &bizcode = "GRVM0001", const QByteArray &mode = "I")
{
    return qavtest::verifyText(QString::fromUtf8(mode), QString::fromUtf8(ticket),
                               QString::fromUtf8(op), QString::fromUtf8(bizcode));
}

using Reply = qavtest::RawReply;
using qavtest::exchange;

// One command as the station sends it.
Reply send(quint16 port, const QByteArray &body, const QByteArray &key = {},
           const QByteArray &replayKey = {}, const QString &from = u"127.0.0.1"_qs,
           bool dropBeforeAnswer = false)
{
    QByteArray head = "POST /rds/Velmor.member/Query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                      "text/plain; charset=utf-8\r\nX-QAV-Client: station\r\n";
    if (!key.isEmpty())
        head += "Authorization: Bearer " + key + "\r\n";
    if (!replayKey.isEmpty())
        head += "Idempotency-Key: " + replayKey + "\r\n";
    return exchange(port,
                    head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body,
                    from, dropBeforeAnswer);
}

// A dashboard sign-in as the page sends it.
Reply adminSignIn(quint16 port, const QByteArray &id, const QByteArray &password,
                  const QString &from)
{
    const QByteArray body = R"({"id":")" + id + R"(","password":")" + password + R"("})";
    return exchange(port,
                    "POST /api/admin/sign-in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/json\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body,
                    from);
}

qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size() + QFileInfo(path + u"-wal"_qs).size();
}

// Runs one statement on the test database, for what no command does (ageing a session).
void execSql(const QString &url, const QString &sql)
{
    const qavtest::RawSql db(url);
    QVERIFY2(db.isOpen(), qPrintable(db.errorText()));
    QSqlQuery q(db.database());
    QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
}

int fileMode(const QString &path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

ScanLogEntry lastAudit(Storage &storage, const QString &ticket,
                       const QString &bizcode = u"GRVM0001"_qs)
{
    ScanLogEntry last;
    for (const ScanLogEntry &e : storage.scanLog(bizcode))
        if (e.ticketRaw == ticket)
            last = e;
    return last;
}

// Whether a refusal before sign-in of this kind with this last text from 127.0.0.1 was counted.
bool wasCounted(Storage &storage, const QString &what, const QString &lastText)
{
    for (const RefusalCount &c : storage.refusalCounts(1000))
        if (c.what == what && c.lastText == lastText && c.clientAddress == u"127.0.0.1"_qs)
            return true;
    return false;
}

} // namespace

class ServerTrustTest : public QObject
{
    Q_OBJECT
private slots:
    void cleanupTestCase() { m_shared.clear(); }
    void throttleRules_data();
    void throttleRules();
    void refusedVerifications_data();
    void refusedVerifications();
    void placeCodeAndSummaryNeedTheOperatorsVenue_data();
    void placeCodeAndSummaryNeedTheOperatorsVenue();
    void sessionKeyIsKeptOnlyAsHash();
    void changeDuringSignInLeavesNoSession_data();
    void changeDuringSignInLeavesNoSession();
    void throttledSignIns();
    void operatorSignsInThroughAnAttack_data();
    void operatorSignsInThroughAnAttack();
    void signInsAreNotStarvedByFailures();
    void stationHeaderIsRequired_data();
    void stationHeaderIsRequired();
    void unauthenticatedFloodIsOnlyCounted();
    void madeUpPerformancesAreOnlyCounted_data() { qavtest::backendRows(); }
    void madeUpPerformancesAreOnlyCounted();
    void oldRowsWithoutASessionArePruned_data();
    void oldRowsWithoutASessionArePruned();
    void clientTextsArePrintedEscaped();
    void printableTexts_data();
    void printableTexts();
    void replayedVerifications_data();
    void replayedVerifications();
    void performanceIsReadWithTheSession_data();
    void performanceIsReadWithTheSession();
    void copiesSentAtOnceScanOnce_data();
    void copiesSentAtOnceScanOnce();
    void passwordChecksFinishWithoutIdleCpu();
    void filesArePrivate();
    void passwordStaysOffTheCommandLine();

private:
    struct Setup
    {
        std::unique_ptr<qavtest::ScratchDatabase> scratch;
        std::unique_ptr<ServerProcess> server;
        std::unique_ptr<Storage> storage;
    };
    // A demo database with a second venue 9999 (operator "other", performance B9999) and a server.
    bool setUp(Setup &s, const QString &backend, const QStringList &serverArgs = {});
    // One such set-up per backend, for the cases that only read or sign in anew.
    Setup *shared(const QString &backend);
    std::map<QString, Setup> m_shared;
    int m_nextTicket = 10000100;
    QByteArray signIn(const Setup &s, const QByteArray &id = "gate01",
                      const QString &from = u"127.0.0.1"_qs);
};

bool ServerTrustTest::setUp(Setup &s, const QString &backend, const QStringList &serverArgs)
{
    s.scratch = std::make_unique<qavtest::ScratchDatabase>(backend);
    s.storage = openStorage(s.scratch->url());
    seedDemo(*s.storage);
    s.storage->putVenue({u"9999"_qs, u"다른 극장"_qs});
    s.storage->putPerformance({u"B9999"_qs, u"9999"_qs, u"다른 공연"_qs,
                               QDate::currentDate().toString(u"yyyyMMdd"_qs) + u"2000"_qs,
                               u"소극장"_qs});
    s.storage->putOperator({u"other"_qs, hashPassword(u"other"_qs), u"9999"_qs});
    s.storage->putBookings(
        {{u"B9999"_qs, u"90000001"_qs, u"김다른"_qs, u"R석"_qs, u"1층 A열 1번"_qs}});
    s.server = serverOn(s.scratch->url(), serverArgs);
    return s.server->port() != 0;
}

ServerTrustTest::Setup *ServerTrustTest::shared(const QString &backend)
{
    Setup &s = m_shared[backend];
    if (!s.server && !setUp(s, backend))
        return nullptr;
    return &s;
}

QByteArray ServerTrustTest::signIn(const Setup &s, const QByteArray &id, const QString &from)
{
    const Reply r = send(s.server->port(), signInCmd(id, id), {}, {}, from);
    return r.code() == u"0"_qs ? r.column(u"SessionKey"_qs).toLatin1() : QByteArray();
}

void ServerTrustTest::throttleRules_data()
{
    QTest::addColumn<QStringList>("events"); // "<ms> fail|ok|check:<locked 0/1>:<delay ms>"
    QTest::newRow("four failures do not lock")
        << QStringList{u"0 fail"_qs, u"1 fail"_qs, u"2 fail"_qs, u"3 fail"_qs, u"4 check:0:0"_qs};
    QTest::newRow("the fifth failure locks, with a growing, bounded delay") << QStringList{
        u"0 fail"_qs,         u"1 fail"_qs,        u"2 fail"_qs,         u"3 fail"_qs,
        u"4 fail"_qs,         u"5 check:1:500"_qs, u"6 check:1:1000"_qs, u"7 check:1:2000"_qs,
        u"8 check:1:4000"_qs, u"9 check:1:4000"_qs};
    QTest::newRow("a success clears the failures")
        << QStringList{u"0 fail"_qs, u"1 fail"_qs, u"2 fail"_qs, u"3 fail"_qs, u"4 ok"_qs,
                       u"5 fail"_qs, u"6 fail"_qs, u"7 fail"_qs, u"8 fail"_qs, u"9 check:0:0"_qs};
    QTest::newRow("failures age out of the five-minute window")
        << QStringList{u"0 fail"_qs, u"1 fail"_qs,      u"2 fail"_qs,          u"3 fail"_qs,
                       u"4 fail"_qs, u"300001 fail"_qs, u"300002 check:0:0"_qs};
    QTest::newRow("the lock ends a minute after the last failure")
        << QStringList{u"0 fail"_qs,          u"1 fail"_qs,     u"2 fail"_qs,
                       u"3 fail"_qs,          u"4 fail"_qs,     u"59999 check:1:500"_qs,
                       u"60004 check:0:0"_qs, u"60005 fail"_qs, u"60006 check:1:500"_qs};
}

void ServerTrustTest::throttleRules()
{
    QFETCH(QStringList, events);
    SignInThrottle throttle({5, 5 * 60 * 1000, 60 * 1000, 500, 4000, 100});
    for (const QString &event : events) {
        const qint64 at = event.section(u' ', 0, 0).toLongLong();
        const QString what = event.section(u' ', 1);
        if (what == u"fail"_qs) {
            throttle.failed(u"gate01"_qs, at);
        } else if (what == u"ok"_qs) {
            throttle.succeeded(u"gate01"_qs);
        } else {
            const SignInThrottle::Verdict v = throttle.check(u"gate01"_qs, at);
            QVERIFY2(v.locked == (what.section(u':', 1, 1) == u"1"_qs), qPrintable(event));
            QCOMPARE(v.delayMs, what.section(u':', 2, 2).toLongLong());
        }
        QVERIFY(!throttle.check(u"gate02"_qs, at).locked); // keys are counted apart
    }
}

void ServerTrustTest::refusedVerifications_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("kind");
    const QList<std::tuple<const char *, const char *, int, const char *>> rows = {
        {"without a session", "none", 401, kAuditUnauthorized},
        {"with a key the server never gave", "made-up", 401, kAuditUnauthorized},
        {"with an expired session", "expired", 401, kAuditUnauthorized},
        {"with a session revoked by its id", "revoked-one", 401, kAuditUnauthorized},
        {"with a session revoked with all of its operator's", "revoked-all", 401,
         kAuditUnauthorized},
        {"after the operator's password was changed", "new-password", 401, kAuditUnauthorized},
        {"naming another operator", "other-operator", 403, kAuditForbidden},
        {"for another venue's performance", "other-venue", 403, kAuditForbidden},
    };
    for (const QString &backend : qavtest::backends())
        for (const auto &[name, how, status, kind] : rows)
            QTest::addRow("%s: %s", qPrintable(backend), name)
                << backend << QString::fromLatin1(how) << status << QString::fromLatin1(kind);
}

void ServerTrustTest::refusedVerifications()
{
    QFETCH(QString, backend);
    QFETCH(QString, how);
    QFETCH(int, status);
    QFETCH(QString, kind);
    QAV_REQUIRE_BACKEND(backend);
    Setup *shared = this->shared(backend);
    QVERIFY(shared);
    Setup &s = *shared;
    s.storage->revokeSessions(u"gate01"_qs); // left by the rows before
    QByteArray key = signIn(s);
    QVERIFY(key.size() >= 22); // at least 128 bits in base64
    QByteArray op = "gate01";
    QByteArray bizcode = "GRVM0001";
    QByteArray ticket = QByteArray::number(m_nextTicket++);

    if (how == u"none"_qs) {
        key.clear();
    } else if (how == u"made-up"_qs) {
        key = QByteArray(43, 'A');
    } else if (how == u"expired"_qs) {
        execSql(s.scratch->url(),
                u"UPDATE sessions SET last_used_at = last_used_at - 13 * 3600"_qs);
    } else if (how == u"revoked-one"_qs) {
        const CliResult list =
            runCli({u"sessions"_qs, u"--db"_qs, s.scratch->url()}, s.scratch->dir());
        QVERIFY2(list.exitCode == 0 && list.out.contains(u"gate01"_qs),
                 qPrintable(list.out + list.err));
        const QString id = list.out.section(u' ', 0, 0);
        const CliResult r =
            runCli({u"revoke-session"_qs, id, u"--db"_qs, s.scratch->url()}, s.scratch->dir());
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QVERIFY(runCli({u"sessions"_qs, u"--db"_qs, s.scratch->url()}, s.scratch->dir())
                    .out.contains(u"0 session(s)"_qs));
    } else if (how == u"revoked-all"_qs) {
        QVERIFY(!signIn(s).isEmpty()); // a second gate of the same operator
        const CliResult r = runCli(
            {u"revoke-session"_qs, u"--operator"_qs, u"gate01"_qs, u"--db"_qs, s.scratch->url()},
            s.scratch->dir());
        QVERIFY2(r.out.contains(u"2 session(s) of gate01 revoked"_qs), qPrintable(r.out + r.err));
    } else if (how == u"new-password"_qs) {
        s.storage->putOperator({u"gate01"_qs, hashPassword(u"changed"_qs), u"1234"_qs});
    } else if (how == u"other-operator"_qs) {
        op = "gate02";
    } else if (how == u"other-venue"_qs) {
        bizcode = "B9999";
        ticket = "90000001";
    }

    const Reply refused = send(s.server->port(), verifyCmd(ticket, op, bizcode), key, "r-1");
    QCOMPARE(refused.status, status);
    QCOMPARE(refused.error(), status == 401 ? u"다시 로그인하세요"_qs : u"권한이 없습니다"_qs);

    const ScanLogEntry audit =
        lastAudit(*s.storage, QString::fromLatin1(ticket), QString::fromLatin1(bizcode));
    if (kind == QLatin1String(kAuditUnauthorized)) {
        // Anyone can send these: counted per address and minute, not kept one row each.
        QVERIFY(audit.kind.isEmpty());
        QTRY_VERIFY(wasCounted(*s.storage, u"verify"_qs, QString::fromLatin1(ticket)));
    } else {
        QCOMPARE(audit.kind, kind);
        QCOMPARE(audit.resultCode, QString::number(status));
        QCOMPARE(audit.clientAddress, u"127.0.0.1"_qs);
        QCOMPARE(audit.operatorId, QString::fromLatin1(op));
        QCOMPARE(audit.sessionOperator, u"gate01"_qs);
    }

    // Nothing changed: the rightful gate still admits the ticket as new.
    if (how == u"new-password"_qs)
        s.storage->putOperator({u"gate01"_qs, hashPassword(u"gate01"_qs), u"1234"_qs});
    const QByteArray owner = bizcode == "B9999" ? "other" : "gate01";
    const Reply admitted =
        send(s.server->port(), verifyCmd(ticket, owner, bizcode), signIn(s, owner), "r-2");
    QCOMPARE(admitted.code(), u"0"_qs);
}

void ServerTrustTest::placeCodeAndSummaryNeedTheOperatorsVenue_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    for (const QString &backend : qavtest::backends()) {
        const QByteArray b = backend.toLatin1();
        QTest::addRow("%s: place code of the operator's venue", b.data())
            << backend << true << qavtest::placeSignInText(u"1234"_qs) << 200 << u"0"_qs;
        QTest::addRow("%s: unknown place code, answered as before", b.data())
            << backend << true << qavtest::placeSignInText(u"4321"_qs) << 200 << u"-1"_qs;
        QTest::addRow("%s: place code of another venue", b.data())
            << backend << true << qavtest::placeSignInText(u"9999"_qs) << 403 << QString();
        QTest::addRow("%s: place code without a session", b.data())
            << backend << false << qavtest::placeSignInText(u"1234"_qs) << 401 << QString();
        QTest::addRow("%s: summary of the operator's venue", b.data())
            << backend << true << qavtest::summaryText(u"GRVM0001"_qs) << 200 << u"0"_qs;
        QTest::addRow("%s: summary of another venue", b.data())
            << backend << true << qavtest::summaryText(u"B9999"_qs) << 403 << QString();
        QTest::addRow("%s: summary without a session", b.data())
            << backend << false << qavtest::summaryText(u"GRVM0001"_qs) << 401 << QString();
    }
}

void ServerTrustTest::placeCodeAndSummaryNeedTheOperatorsVenue()
{
    QFETCH(QString, backend);
    QFETCH(bool, withKey);
    QFETCH(QByteArray, command);
    QFETCH(int, status);
    QFETCH(QString, code);
    QAV_REQUIRE_BACKEND(backend);
    Setup *s = shared(backend);
    QVERIFY(s);
    const QByteArray key = signIn(*s);
    QVERIFY(!key.isEmpty());
    const Reply r = send(s->server->port(), command, withKey ? key : QByteArray());
    QCOMPARE(r.status, status);
    if (status == 200)
        QCOMPARE(r.code(), code);
    const bool placeSignIn =
        wire::parseCommand(command).command.procedure == QLatin1String(wire::kLoginProc);
    if (placeSignIn && withKey) {
        const QString result = s->storage->signInLog(1).value(0).result;
        QVERIFY2(result.startsWith(u"place "_qs), qPrintable(result));
    } else if (!withKey) {
        QTRY_VERIFY(wasCounted(*s->storage, placeSignIn ? u"place"_qs : u"summary"_qs,
                               placeSignIn ? u"1234"_qs : u"GRVM0001"_qs));
    }
}

void ServerTrustTest::sessionKeyIsKeptOnlyAsHash()
{
    Setup s;
    QVERIFY(setUp(s, u"sqlite"_qs));
    const QByteArray key = signIn(s);
    QVERIFY(!key.isEmpty());
    QVERIFY(signIn(s) != key);
    const QList<SessionRecord> sessions = s.storage->sessions(u"gate01"_qs);
    QCOMPARE(sessions.size(), 2);
    for (const SessionRecord &session : sessions) {
        QCOMPARE(session.clientAddress, u"127.0.0.1"_qs);
        QCOMPARE(session.placeCode, u"1234"_qs);
    }
    QFile db(s.scratch->url());
    QVERIFY(db.open(QIODevice::ReadOnly));
    QVERIFY(!db.readAll().contains(key));
    QFile wal(s.scratch->url() + u"-wal"_qs);
    QVERIFY(!wal.open(QIODevice::ReadOnly) || !wal.readAll().contains(key));
}

void ServerTrustTest::changeDuringSignInLeavesNoSession_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("command"); // run while the password is checked
    QTest::addColumn<bool>("dashboard");
    for (const QString &backend : qavtest::backends()) {
        QTest::addRow("%s: operator disabled", qPrintable(backend))
            << backend << QStringList{u"disable-operator"_qs, u"gate01"_qs} << false;
        QTest::addRow("%s: operator's password set", qPrintable(backend))
            << backend << QStringList{u"set-password"_qs, u"gate01"_qs} << false;
        QTest::addRow("%s: admin disabled", qPrintable(backend))
            << backend << QStringList{u"disable-admin"_qs, u"boss"_qs} << true;
        QTest::addRow("%s: admin's password set", qPrintable(backend))
            << backend << QStringList{u"add-admin"_qs, u"boss"_qs} << true;
    }
}

// A sign-in that read the account before it was disabled or given a new password, and checks
// the password meanwhile, gets no session.
void ServerTrustTest::changeDuringSignInLeavesNoSession()
{
    QFETCH(QString, backend);
    QFETCH(QStringList, command);
    QFETCH(bool, dashboard);
    QAV_REQUIRE_BACKEND(backend);
    QTemporaryDir hold;
    Setup s;
    QVERIFY(setUp(s, backend, {u"--hold-password-checks"_qs, hold.path()}));
    s.storage->putAdmin({u"boss"_qs, hashPassword(u"boss-password"_qs), {}});
    Reply reply;
    std::thread signIn([&] {
        reply = dashboard ? adminSignIn(s.server->port(), "boss", "boss-password", u"127.0.0.1"_qs)
                          : send(s.server->port(), signInCmd("gate01", "gate01"));
    });
    auto joined = qScopeGuard([&] {
        QFile go(hold.filePath(u"go"_qs));
        QVERIFY(go.open(QIODevice::WriteOnly));
        signIn.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(hold.filePath(u"held"_qs)), 30000);
    const CliResult changed = runCli(command + QStringList{u"--db"_qs, s.scratch->url()},
                                     s.scratch->dir(), "new-password-1\n");
    QVERIFY2(changed.exitCode == 0, qPrintable(changed.all()));
    joined.dismiss();
    QFile go(hold.filePath(u"go"_qs));
    QVERIFY(go.open(QIODevice::WriteOnly));
    signIn.join();
    if (dashboard) {
        QCOMPARE(reply.status, 401);
    } else {
        QCOMPARE(reply.code(), u"-1"_qs);
        QVERIFY(s.storage->sessions(u"gate01"_qs).isEmpty());
    }
}

void ServerTrustTest::throttledSignIns()
{
    Setup s;
    QVERIFY(setUp(s, u"sqlite"_qs));
    const quint16 port = s.server->port();
    auto attempt = [&](const QByteArray &id, const QByteArray &password, const QString &from) {
        return send(port, signInCmd(id, password), {}, {}, from);
    };
    const QString wrong = u"아이디 또는 비밀번호가 맞지 않습니다"_qs;
    const QString throttled = u"시도가 너무 많습니다. 잠시 후 다시 시도하세요"_qs;

    // A success between failures starts the address's count again.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(attempt("gate03", "wrong", u"127.0.0.2"_qs).column(u"ErrMsg"_qs), wrong);
    QCOMPARE(attempt("gate03", "gate03", u"127.0.0.2"_qs).code(), u"0"_qs);

    // Five failures lock the address, for every id, without checking the password...
    for (int i = 0; i < 5; ++i)
        QCOMPARE(attempt("gate02", "wrong", u"127.0.0.2"_qs).column(u"ErrMsg"_qs), wrong);
    const Reply locked = attempt("gate02", "gate02", u"127.0.0.2"_qs);
    QCOMPARE(locked.code(), u"-1"_qs);
    QCOMPARE(locked.column(u"ErrMsg"_qs), throttled);
    QVERIFY(locked.column(u"SessionKey"_qs).isEmpty());
    QCOMPARE(attempt("gate01", "gate01", u"127.0.0.2"_qs).column(u"ErrMsg"_qs), throttled);
    // ...while the right password from an address that has not failed is checked and accepted.
    QCOMPARE(attempt("gate02", "gate02", u"127.0.0.3"_qs).code(), u"0"_qs);
    // An id that has had five failures: an address that failed for it once is refused for it
    // until its success elsewhere clears it.
    QCOMPARE(attempt("gate02", "wrong", u"127.0.0.4"_qs).column(u"ErrMsg"_qs), wrong);
    QCOMPARE(attempt("gate02", "gate02", u"127.0.0.4"_qs).column(u"ErrMsg"_qs), throttled);
    QCOMPARE(attempt("gate01", "gate01", u"127.0.0.4"_qs).code(), u"0"_qs);
    QCOMPARE(attempt("gate02", "gate02", u"127.0.0.4"_qs).code(), u"0"_qs);

    QStringList log;
    for (const SignInAttempt &a : s.storage->signInLog(6))
        log << a.operatorId + u' ' + a.clientAddress + u' ' + a.result;
    QCOMPARE(log, (QStringList{u"gate02 127.0.0.4 ok"_qs, u"gate01 127.0.0.4 ok"_qs,
                               u"gate02 127.0.0.4 wrong"_qs, u"gate02 127.0.0.3 ok"_qs,
                               u"gate02 127.0.0.2 wrong"_qs, u"gate02 127.0.0.2 wrong"_qs}));
    QVERIFY(!s.storage->signInLog(1)[0].attemptedAt.isEmpty());
    // Refusals are counted, not written one by one.
    auto counted = [&] { // summed over minutes, as the attempts may straddle one's end
        std::map<QString, qint64> sums;
        for (const RefusalCount &c : s.storage->refusalCounts(10))
            sums[c.clientAddress + u' ' + c.what] += c.count;
        QStringList counts;
        for (const auto &[key, count] : sums)
            counts << key + u' ' + QString::number(count);
        return counts;
    };
    QTRY_COMPARE(counted(), (QStringList{u"127.0.0.2 sign-in 2"_qs, u"127.0.0.4 sign-in 1"_qs}));
    for (const RefusalCount &c : s.storage->refusalCounts(10))
        if (c.clientAddress == u"127.0.0.4"_qs)
            QCOMPARE(c.lastText, u"gate02"_qs);
}

void ServerTrustTest::operatorSignsInThroughAnAttack_data()
{
    QTest::addColumn<bool>("dashboard");
    QTest::newRow("gate") << false;
    QTest::newRow("dashboard") << true;
}

// An attacker sends a wrong password every 10 s from two addresses for ten minutes while the
// real operator signs in every 30 s from a third: every real sign-in succeeds. The throttle's
// clock runs 60 times as fast, so the ten minutes take ten seconds.
void ServerTrustTest::operatorSignsInThroughAnAttack()
{
    QFETCH(bool, dashboard);
    Setup s;
    QVERIFY(setUp(s, u"sqlite"_qs, {u"--sign-in-clock-scale"_qs, u"60"_qs}));
    const quint16 port = s.server->port();
    const QByteArray id = dashboard ? "admin" : "gate01";
    auto attempt = [&](const QByteArray &password, const QString &from) {
        return dashboard ? adminSignIn(port, id, password, from)
                         : send(port, signInCmd(id, password), {}, {}, from);
    };
    auto accepted = [&](const Reply &r) {
        return dashboard ? r.status == 200 : r.code() == u"0"_qs;
    };
    auto refusedUnchecked = [&](const Reply &r) {
        return dashboard
                   ? r.status == 429
                   : r.column(u"ErrMsg"_qs) == u"시도가 너무 많습니다. 잠시 후 다시 시도하세요"_qs;
    };

    using namespace std::chrono;
    const auto end = steady_clock::now() + seconds(10);
    std::atomic<int> attempts{0};
    std::atomic<int> heldOff{0};
    std::vector<std::thread> attackers;
    for (const QString &from : {u"127.0.0.2"_qs, u"127.0.0.3"_qs}) {
        attackers.emplace_back([&, from] {
            for (auto next = steady_clock::now(); next < end; next += milliseconds(167)) {
                std::this_thread::sleep_until(next);
                ++attempts;
                heldOff += refusedUnchecked(attempt("wrong", from));
            }
        });
    }
    QStringList failures;
    int real = 0;
    for (auto next = steady_clock::now() + milliseconds(250); next < end;
         next += milliseconds(500)) {
        std::this_thread::sleep_until(next);
        ++real;
        Reply r = attempt(id, u"127.0.0.4"_qs);
        // "Busy" is no lock-out: on a starved machine the station's operator simply tries again.
        if (r.status == 503)
            r = attempt(id, u"127.0.0.4"_qs);
        if (!accepted(r))
            failures << QStringLiteral("sign-in %1: %2 %3")
                            .arg(real)
                            .arg(r.status)
                            .arg(QString::fromUtf8(r.body));
    }
    for (std::thread &t : attackers)
        t.join();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
    QVERIFY(real >= 5); // fewer than 20 when each check waits long for the CPU
    // The attacker's addresses were mostly refused without a password check.
    QVERIFY2(heldOff > attempts / 2,
             qPrintable(QStringLiteral("%1 of %2").arg(heldOff.load()).arg(attempts.load())));
}

// Forty wrong sign-ins a second from ten addresses: a gate in good standing is still answered
// within two seconds.
void ServerTrustTest::signInsAreNotStarvedByFailures()
{
    Setup s;
    QVERIFY(setUp(s, u"sqlite"_qs));
    const quint16 port = s.server->port();
    using namespace std::chrono;
    std::atomic<bool> attacking{true};
    std::atomic<int> refusedAddresses{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < 10; ++i) {
        attackers.emplace_back([&, from = QStringLiteral("127.0.0.%1").arg(10 + i)] {
            bool refused = false;
            for (auto next = steady_clock::now(); attacking; next += milliseconds(250)) {
                std::this_thread::sleep_until(next);
                const Reply r = send(port, signInCmd("gate01", "wrong"), {}, {}, from);
                if (!refused && r.column(u"ErrMsg"_qs).startsWith(u"시도가 너무 많습니다"_qs))
                    refusedAddresses += (refused = true);
            }
        });
    }
    const auto stop = qScopeGuard([&] {
        attacking = false;
        for (std::thread &t : attackers)
            t.join();
    });
    // Once every attacking address has had its first failures checked (a loaded machine takes a
    // while for those), its attempts are answered from the throttle.
    QTRY_COMPARE_WITH_TIMEOUT(refusedAddresses.load(), 10, 60000);
    // Each answered well within the console's wait, and the fastest within two seconds: a
    // moment with no spare CPU on the machine may slow one, starvation by the attack slows all.
    QStringList answers;
    bool failed = false;
    qint64 fastest = std::numeric_limits<qint64>::max();
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(milliseconds(500));
        QElapsedTimer clock;
        clock.start();
        const Reply r = send(port, signInCmd("gate01", "gate01"), {}, {}, u"127.0.0.30"_qs);
        const qint64 ms = clock.elapsed();
        fastest = std::min(fastest, ms);
        failed = failed || r.code() != u"0"_qs || ms >= 6000;
        answers
            << QStringLiteral("%1 ms: %2 %3").arg(ms).arg(r.status).arg(QString::fromUtf8(r.body));
    }
    QVERIFY2(!failed && fastest < 2000, qPrintable(answers.join(u'\n')));
}

void ServerTrustTest::stationHeaderIsRequired_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("sign-in") << signInCmd("gate01", "gate01");
    QTest::newRow("verification") << verifyCmd("10000040");
}

// A web page cannot add the header to a cross-site post: without it nothing is done or recorded.
void ServerTrustTest::stationHeaderIsRequired()
{
    QFETCH(QByteArray, command);
    Setup *s = shared(u"sqlite"_qs);
    QVERIFY(s);
    const QByteArray key = signIn(*s);
    const int signIns = int(s->storage->signInLog(1000).size());
    const Reply r =
        exchange(s->server->port(), "POST /rds/Velmor.member/Query HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: text/plain\r\nAuthorization: Bearer " +
                                        key + "\r\nIdempotency-Key: h-1\r\nContent-Length: " +
                                        QByteArray::number(command.size()) + "\r\n\r\n" + command);
    QCOMPARE(r.status, 403);
    QCOMPARE(s->storage->signInLog(1000).size(), signIns);
    QCOMPARE(s->storage->findBooking(u"GRVM0001"_qs, u"10000040"_qs)->entries, 0);
    QVERIFY(lastAudit(*s->storage, u"10000040"_qs).kind.isEmpty());
}

// 100,000 verifications of 3.9 KB without a session leave the database all but unchanged.
void ServerTrustTest::unauthenticatedFloodIsOnlyCounted()
{
    Setup s;
    QVERIFY(setUp(s, u"sqlite"_qs, {u"--quiet"_qs}));
    const qint64 before = fileSize(s.scratch->url());
    const QByteArray request = qavtest::rawQuery(verifyCmd(QByteArray(3900, '7')))
                                   .replace("\r\n\r\n", "\r\nIdempotency-Key: f\r\n\r\n");
    constexpr int kSenders = 4;
    constexpr int kEach = 25000;
    constexpr int kBatch = 200;
    std::atomic<int> unauthorized{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, s.server->port());
            if (!socket.waitForConnected(10000))
                return;
            QByteArray buffer;
            qavtest::RawReply reply;
            for (int sent = 0; sent < kEach; sent += kBatch) {
                socket.write(request.repeated(kBatch));
                for (int got = 0; got < kBatch;) {
                    if (qavtest::takeRawReply(buffer, reply)) {
                        ++got;
                        unauthorized += reply.status == 401;
                    } else if (socket.waitForReadyRead(30000)) {
                        buffer += socket.readAll();
                    } else {
                        return;
                    }
                }
            }
        });
    }
    for (std::thread &t : senders)
        t.join();
    QCOMPARE(unauthorized.load(), kSenders * kEach);
    auto counted = [&] {
        qint64 n = 0;
        for (const RefusalCount &c : s.storage->refusalCounts(1000)) {
            n += c.what == u"verify"_qs ? c.count : 0;
            if (c.lastText.size() > 64)
                return qint64(-1);
        }
        return n;
    };
    QTRY_COMPARE(counted(), qint64(kSenders * kEach));
    const qint64 grown = fileSize(s.scratch->url()) - before;
    QVERIFY2(grown < 1024 * 1024, qPrintable(QString::number(grown)));
}

// Scans of a signed-in gate naming a performance that does not exist, or a rehearsal's that is
// not its own, leave no audit row (nor, on PostgreSQL, gaps between the ids of the real ones):
// they are answered as unknown and counted.
void ServerTrustTest::madeUpPerformancesAreOnlyCounted()
{
    QFETCH(QString, backend);
    QAV_REQUIRE_BACKEND(backend);
    Setup *shared = this->shared(backend);
    QVERIFY(shared);
    Setup &s = *shared;
    const QByteArray key = signIn(s);
    QVERIFY(!key.isEmpty());
    const QByteArray ticket = QByteArray::number(m_nextTicket++);
    const qint64 before = s.storage->scanLog(u"GRVM0001"_qs).size();
    for (int i = 0; i < 6; ++i) {
        const QByteArray bizcode = i % 3 == 0 ? "GRVM0001" : i % 3 == 1 ? "DRILL-X" : "NOPE";
        const QByteArray mode = i % 2 ? "O" : "I";
        const Reply r = send(s.server->port(), verifyCmd(ticket, "gate01", bizcode, mode), key,
                             "made-up-" + ticket + QByteArray::number(i));
        QCOMPARE(r.status, 200);
        if (bizcode != "GRVM0001")
            QCOMPARE(r.column(u"ErrMsg"_qs), u"공연 정보 없음"_qs);
    }
    QVERIFY(s.storage->scanLog(u"DRILL-X"_qs).isEmpty());
    QVERIFY(s.storage->scanLog(u"NOPE"_qs).isEmpty());
    QCOMPARE(s.storage->scanLog(u"GRVM0001"_qs).size(), before + 2);
    QTRY_VERIFY(wasCounted(*s.storage, u"performance"_qs, u"DRILL-X"_qs) ||
                wasCounted(*s.storage, u"performance"_qs, u"NOPE"_qs));
}

void ServerTrustTest::oldRowsWithoutASessionArePruned_data()
{
    qavtest::backendRows();
}

// Sign-in attempts and refusals older than --keep-days go; the audit of admissions stays.
void ServerTrustTest::oldRowsWithoutASessionArePruned()
{
    QFETCH(QString, backend);
    QAV_REQUIRE_BACKEND(backend);
    Setup s;
    QVERIFY(setUp(s, backend));
    const QString url = s.scratch->url();
    QVERIFY(!signIn(s).isEmpty()); // a fresh attempt, which stays
    // The first server prunes as it starts too; stopped, it cannot take part of the old rows
    // and make the order of the second server's pruning unreadable.
    s.server->stop();
    execSql(url, u"INSERT INTO sign_in_log (attempted_at, operator_id, client_address, result)"
                 " VALUES ('2000-01-01 00:00:00', 'old', '127.0.0.9', 'wrong')"_qs);
    execSql(url, u"INSERT INTO refusal_counts (minute, client_address, what, count, last_text)"
                 " VALUES ('2000-01-01 00:00', '127.0.0.9', 'verify', 5, 'x')"_qs);
    for (const char *kind : {"unauthorized", "scan"})
        execSql(url,
                QStringLiteral("INSERT INTO scan_log (scanned_at, operator_id, bizcode, ticket_raw,"
                               " mode, result_code, result_msg, duration_us, kind) VALUES"
                               " ('2000-01-01 00:00:00', 'gate01', 'GRVM0001', 'old-%1', 'I',"
                               " '0', '', 0, '%1')")
                    .arg(QLatin1String(kind)));
    const auto again = serverOn(url, {u"--keep-days"_qs, u"30"_qs});
    QVERIFY(again->port());
    // The audit is pruned last: once its old row is gone, the other tables are done too.
    QTRY_VERIFY(lastAudit(*s.storage, u"old-unauthorized"_qs).kind.isEmpty());
    QCOMPARE(s.storage->signInLog(10).size(), 1);
    QCOMPARE(s.storage->refusalCounts(10).size(), 0);
    QCOMPARE(lastAudit(*s.storage, u"old-scan"_qs).kind, u"scan"_qs);
}

// What clients send reaches the terminal, the log and a spreadsheet only escaped.
void ServerTrustTest::clientTextsArePrintedEscaped()
{
    Setup s;
    QVERIFY(setUp(s, u"sqlite"_qs));
    const QByteArray key = signIn(s);
    // Control characters are refused at the edge and only counted, escaped.
    QCOMPARE(send(s.server->port(), signInCmd("evil\x1b[2J\r\n2026-12-07 ok", "x")).status, 400);
    QCOMPARE(
        send(s.server->port(), verifyCmd("10000041", "gate01", "GRVM0001", "\x1b[31m"), key, "e-2")
            .status,
        400);
    QCOMPARE(send(s.server->port(), verifyCmd("\x1b[2Jforged")).status, 400); // without a session
    QTRY_VERIFY(wasCounted(*s.storage, u"text"_qs, u"\\x1b[2Jforged"_qs));
    // A formula is kept as sent, and escaped where a spreadsheet would run it.
    QCOMPARE(send(s.server->port(), verifyCmd("=HYPERLINK(\"http://x\")"), key, "e-1").code(),
             u"-1"_qs);
    const QString dir = s.scratch->dir();
    const QStringList db{u"--db"_qs, s.scratch->url()};
    const CliResult signIns = runCli(QStringList{u"sign-ins"_qs} + db, dir);
    QVERIFY2(signIns.out.contains(u"last: \\x1b[2Jforged"_qs), qPrintable(signIns.out));
    const CliResult table = runCli(QStringList{u"audit"_qs, u"GRVM0001"_qs} + db, dir);
    QVERIFY2(table.out.contains(u"=HYPERLINK"_qs), qPrintable(table.out));
    const CliResult csv = runCli(QStringList{u"audit"_qs, u"GRVM0001"_qs, u"--csv"_qs} + db, dir);
    QVERIFY2(csv.out.contains(u"\"'=HYPERLINK(\"\"http://x\"\")"_qs), qPrintable(csv.out));
    QVERIFY2(csv.out.contains(u",-1,"_qs), qPrintable(csv.out)); // a plain number stays one
    for (const QString &printed : {signIns.out, table.out, csv.out, s.server->log()}) {
        QVERIFY2(!printed.contains(u'\x1b') && !printed.contains(u'\x07') &&
                     !printed.contains(u'\r'),
                 qPrintable(printed));
    }
}

void ServerTrustTest::replayedVerifications_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("answerLost");
    QTest::addColumn<bool>("otherProcess");
    for (const QString &backend : qavtest::backends()) {
        const QByteArray b = backend.toLatin1();
        QTest::addRow("%s: repeat with the answer received", b.data()) << backend << false << false;
        QTest::addRow("%s: repeat after the first answer was lost", b.data())
            << backend << true << false;
        QTest::addRow("%s: repeat reaching another server process", b.data())
            << backend << false << true;
    }
}

void ServerTrustTest::replayedVerifications()
{
    QFETCH(QString, backend);
    QFETCH(bool, answerLost);
    QFETCH(bool, otherProcess);
    QAV_REQUIRE_BACKEND(backend);
    Setup s;
    QVERIFY(setUp(s, backend));
    const auto second = serverOn(s.scratch->url());
    QVERIFY(second->port());
    const QByteArray key = signIn(s);
    const QByteArray ticket = "10000020";
    const QByteArray replayKey = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);

    const Reply first =
        send(s.server->port(), verifyCmd(ticket), key, replayKey, u"127.0.0.1"_qs, answerLost);
    if (answerLost) // the server goes on and commits the scan all the same
        QTRY_COMPARE(lastAudit(*s.storage, QString::fromLatin1(ticket)).resultCode, u"0"_qs);
    else
        QCOMPARE(first.code(), u"0"_qs);

    const quint16 again = otherProcess ? second->port() : s.server->port();
    const Reply repeat = send(again, verifyCmd(ticket), key, replayKey);
    QCOMPARE(repeat.code(), u"0"_qs);
    QCOMPARE(repeat.column(u"ErrMsg"_qs), u"입장 확인"_qs);
    QVERIFY(!repeat.column(u"CustName"_qs).isEmpty());
    if (!answerLost)
        QCOMPARE(repeat.body, first.body);

    const Reply fresh =
        send(again, verifyCmd(ticket), key, QUuid::createUuid().toByteArray(QUuid::WithoutBraces));
    QCOMPARE(fresh.code(), u"-2"_qs);
    QVERIFY(fresh.column(u"ErrMsg"_qs).startsWith(u"이미 입장"_qs));
    // The same key for another ticket is not a repeat: that ticket is scanned.
    QCOMPARE(send(again, verifyCmd("10000021"), key, replayKey).code(), u"0"_qs);

    QStringList kinds;
    for (const ScanLogEntry &e : s.storage->scanLog(u"GRVM0001"_qs))
        if (e.ticketRaw == QLatin1String(ticket))
            kinds << e.kind + u' ' + e.resultCode + u' ' + e.sessionOperator;
    QCOMPARE(kinds,
             (QStringList{u"scan 0 gate01"_qs, u"repeat 0 gate01"_qs, u"scan -2 gate01"_qs}));
    const std::optional<Summary> summary = s.storage->summary(u"GRVM0001"_qs);
    QCOMPARE(summary->refused, 1); // the fresh scan only
}

void ServerTrustTest::performanceIsReadWithTheSession_data()
{
    qavtest::backendRows();
}

// The session look-up also reads the performance: an unknown one is still refused as such (and
// only counted), a known one named in the answer.
void ServerTrustTest::performanceIsReadWithTheSession()
{
    QFETCH(QString, backend);
    QAV_REQUIRE_BACKEND(backend);
    Setup *s = shared(backend);
    QVERIFY(s);
    const QByteArray key = signIn(*s);
    const QByteArray ticket = QByteArray::number(m_nextTicket++);
    const Reply unknown = send(s->server->port(), verifyCmd(ticket, "gate01", "NOPE1"), key, "p-1");
    QCOMPARE(unknown.status, 200);
    QCOMPARE(unknown.code(), u"-1"_qs);
    QCOMPARE(unknown.column(u"ErrMsg"_qs), u"공연 정보 없음"_qs);
    QVERIFY(lastAudit(*s->storage, QString::fromLatin1(ticket), u"NOPE1"_qs).resultCode.isEmpty());
    const Reply known = send(s->server->port(), verifyCmd(ticket), key, "p-2");
    QCOMPARE(known.code(), u"0"_qs);
    QCOMPARE(known.column(u"GoodsName"_qs), s->storage->findPerformance(u"GRVM0001"_qs)->goodsName);
}

void ServerTrustTest::copiesSentAtOnceScanOnce_data()
{
    qavtest::backendRows();
}

// A station that re-sends before the first answer came: copies that meet in one commit group, or
// in two processes at once, still scan once and all hear the one answer.
void ServerTrustTest::copiesSentAtOnceScanOnce()
{
    QFETCH(QString, backend);
    QAV_REQUIRE_BACKEND(backend);
    Setup s;
    QVERIFY(setUp(s, backend));
    const auto second = serverOn(s.scratch->url());
    QVERIFY(second->port());
    const QByteArray key = signIn(s);
    const QByteArray ticket = "10000030";
    const QByteArray replayKey = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    constexpr int kCopies = 8;
    std::vector<Reply> replies(kCopies);
    std::vector<std::thread> senders;
    for (int i = 0; i < kCopies; ++i) {
        const quint16 port = i % 2 ? second->port() : s.server->port();
        senders.emplace_back(
            [&, i, port] { replies[size_t(i)] = send(port, verifyCmd(ticket), key, replayKey); });
    }
    for (std::thread &t : senders)
        t.join();
    for (const Reply &r : replies) {
        QCOMPARE(r.code(), u"0"_qs);
        QCOMPARE(r.body, replies[0].body);
    }
    const std::optional<BookingRecord> booking =
        s.storage->findBooking(u"GRVM0001"_qs, QString::fromLatin1(ticket));
    QVERIFY(booking);
    QCOMPARE(booking->entries, 1);
    int scans = 0;
    int repeats = 0;
    for (const ScanLogEntry &e : s.storage->scanLog(u"GRVM0001"_qs)) {
        if (e.ticketRaw == QLatin1String(ticket)) {
            scans += e.kind == QLatin1String("scan");
            repeats += e.kind == QLatin1String("repeat");
        }
    }
    QCOMPARE(scans, 1);
    QCOMPARE(repeats, kCopies - 1);
}

// Password checks run only on idle CPU while there is some; with every core kept busy they must
// still finish, and give the right answer either way.
void ServerTrustTest::passwordChecksFinishWithoutIdleCpu()
{
    const QByteArray hash = hashPassword(u"gate01"_qs);
    QVERIFY(verifyPassword(hash, u"gate01"_qs));
    std::atomic<bool> spinning{true};
    std::vector<std::thread> spinners;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
        spinners.emplace_back([&] {
            while (spinning.load(std::memory_order_relaxed)) {
            }
        });
    }
    QElapsedTimer clock;
    clock.start();
    bool right = false;
    bool wrong = true;
    std::thread other([&] { wrong = verifyPassword(hash, u"gate02"_qs); });
    right = verifyPassword(hash, u"gate01"_qs);
    other.join();
    const qint64 tookMs = clock.elapsed();
    spinning = false;
    for (std::thread &t : spinners)
        t.join();
    QVERIFY(right);
    QVERIFY(!wrong);
    // Waiting only for idle CPU, they would take minutes here; at low priority, seconds.
    QVERIFY2(tookMs < 30000, qPrintable(QString::number(tookMs)));
}

void ServerTrustTest::filesArePrivate()
{
    QTemporaryDir dir;
    // Made by an admin command...
    QCOMPARE(runCli({u"init-db"_qs}, dir.path()).exitCode, 0);
    QCOMPARE(runCli({u"seed-demo"_qs}, dir.path()).exitCode, 0);
    // ...and by the server, with an old database left readable by others.
    const QString old = dir.filePath(u"old.db"_qs);
    QCOMPARE(runCli({u"init-db"_qs, u"--db"_qs, old}, dir.path()).exitCode, 0);
    QVERIFY(QFile::setPermissions(old, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                           QFile::ReadOther));
    const auto fresh = serverOn(dir.filePath(u"qav.db"_qs));
    const auto reused = serverOn(old);
    QVERIFY(fresh->port());
    QVERIFY(reused->port());
    QCOMPARE(send(fresh->port(), signInCmd("gate01", "gate01")).code(), u"0"_qs);
    for (const QString &db : {dir.filePath(u"qav.db"_qs), old}) {
        for (const QString &suffix : {u""_qs, u"-wal"_qs, u"-shm"_qs}) {
            if (suffix.isEmpty() || QFileInfo::exists(db + suffix))
                QVERIFY2(fileMode(db + suffix) == 0600,
                         qPrintable(QStringLiteral("%1%2 is %3")
                                        .arg(db, suffix)
                                        .arg(fileMode(db + suffix), 0, 8)));
        }
    }
    QVERIFY(QFileInfo::exists(dir.filePath(u"qav.db-wal"_qs)));
}

void ServerTrustTest::passwordStaysOffTheCommandLine()
{
    QTemporaryDir dir;
    const CliResult refused = runCli(
        {u"init-db"_qs, u"--db"_qs, u"postgresql://qav:hunter2@127.0.0.1:5432/qav"_qs}, dir.path());
    QCOMPARE(refused.exitCode, 2);
    QVERIFY2(refused.err.contains(u"--db-password-file"_qs), qPrintable(refused.err));
    QVERIFY(!refused.err.contains(u"hunter2"_qs));

    if (qavtest::pgBaseUrl().isEmpty())
        QSKIP("QAV_TEST_PG_URL is not set (source scripts/start-test-postgres.sh)");
    qavtest::ScratchDatabase scratch(u"postgresql"_qs);
    QFile secret(dir.filePath(u"db-password"_qs));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("s3cret-in-file\n");
    secret.close();
    const auto server = serverOn(scratch.url(), {u"--db-password-file"_qs, secret.fileName()});
    QVERIFY(server->port());
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(server->processId()));
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    const QByteArray args = cmdline.readAll();
    QVERIFY(args.contains("--db-password-file"));
    QVERIFY(!args.contains("s3cret"));
    QVERIFY(server->log().contains(u"database postgresql://postgres@127.0.0.1:"_qs));
    QVERIFY(!server->log().contains(u"s3cret"_qs));
}

void ServerTrustTest::printableTexts_data()
{
    QTest::addColumn<QString>("sent");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<QString>("printed");
    QTest::addColumn<QString>("cell"); // as a --csv cell
    QTest::newRow("plain Korean stays")
        << u"김철수 R석"_qs << -1 << u"김철수 R석"_qs << u"김철수 R석"_qs;
    QTest::newRow("controls become escapes")
        << u"a\x1b[2J\r\n\x7f\u0085b"_qs << -1 << u"a\\x1b[2J\\x0d\\x0a\\x7f\\x85b"_qs
        << u"a\\x1b[2J\\x0d\\x0a\\x7f\\x85b"_qs;
    QTest::newRow("direction override and backslash")
        << u"\u202egpj.exe\\"_qs << -1 << u"\\u202egpj.exe\\\\"_qs << u"\\u202egpj.exe\\\\"_qs;
    QTest::newRow("cut short, never inside an escape")
        << u"abc\x1b"_qs << 5 << u"abc"_qs << u"abc\\x1b"_qs;
    QTest::newRow("formula") << u"=HYPERLINK(1)"_qs << -1 << u"=HYPERLINK(1)"_qs
                             << u"'=HYPERLINK(1)"_qs;
    QTest::newRow("formula after a sign") << u"-1+cmd"_qs << -1 << u"-1+cmd"_qs << u"'-1+cmd"_qs;
    QTest::newRow("at sign") << u"@SUM(A1)"_qs << -1 << u"@SUM(A1)"_qs << u"'@SUM(A1)"_qs;
    QTest::newRow("negative number stays a number") << u"-2"_qs << -1 << u"-2"_qs << u"-2"_qs;
}

void ServerTrustTest::printableTexts()
{
    QFETCH(QString, sent);
    QFETCH(int, maxChars);
    QFETCH(QString, printed);
    QFETCH(QString, cell);
    QCOMPARE(printable(sent, maxChars), printed);
    QCOMPARE(spreadsheetSafe(printable(sent)), cell);
}

QTEST_GUILESS_MAIN(ServerTrustTest)
#include "tst_server_trust.moc"
