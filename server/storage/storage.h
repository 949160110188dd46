#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace qav {

// Any failure of the database (cannot open, lost connection, constraint broken). The message is
// meant for the administrator's log, never for the gate.
class StorageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The database is there but locked by someone else, or cannot be reached, past the time a gate
// may wait: the request is answered "busy" and may be tried again.
class StorageBusy : public StorageError
{
public:
    using StorageError::StorageError;
};

struct Venue
{
    QString placeCode;
    QString theaterName;
};

struct Performance
{
    QString bizcode;
    QString placeCode;
    QString goodsName;
    QString startsAt; // yyyyMMddhhmm, local time of the venue
    QString placeName;
};

struct Booking
{
    QString bizcode;
    QString ticketNo;
    QString custName;
    QString seatGrade;
    QString seatInfo;
    bool cancelled = false;
};

struct OperatorRecord
{
    QString id;
    QByteArray passwordHash;
    QString placeCode;
    bool disabled = false; // a disabled operator cannot sign in
};

enum class ScanResult {
    Entered,
    ReEntered,
    Exited,
    UnknownMode,
    UnknownPerformance,
    UnknownTicket,
    OtherPerformance,
    Cancelled,
    AlreadyInside,
    NeverEntered,
    AlreadyLeft,
};

struct ScanRequest
{
    ScanRequest() = default;
    ScanRequest(QString mode_, QString bizcode_, QString ticketRaw_, QString operatorId_,
                qint64 startedNs_ = 0, QString clientAddress_ = {}, QString sessionOperator_ = {},
                QString replayKey_ = {})
        : mode(std::move(mode_)), bizcode(std::move(bizcode_)), ticketRaw(std::move(ticketRaw_)),
          operatorId(std::move(operatorId_)), startedNs(startedNs_),
          clientAddress(std::move(clientAddress_)), sessionOperator(std::move(sessionOperator_)),
          replayKey(std::move(replayKey_))
    {}

    QString mode; // "I" entry, "O" exit; anything else is refused
    QString bizcode;
    QString ticketRaw; // as scanned; looked up trimmed, recorded as is
    QString operatorId;
    qint64 startedNs = 0; // steady-clock time the request arrived, for the audit's duration
    QString clientAddress;   // for the audit
    QString sessionOperator; // operator of the signed-in session the request came with
    // The gate's name for this scan: a request repeating it (same operator, within
    // kReplayKeepSecs) gets the first answer back instead of a second scan. Empty: no replay.
    QString replayKey;
    // The performance as the caller has just read it (none: not found), so the scan's
    // transaction need not read it again. Unset: the scan reads it.
    std::optional<std::optional<Performance>> performance;
};

// How long a scan's answer is kept for a repeated request with the same replay key.
inline constexpr qint64 kReplayKeepSecs = 10 * 60;

struct ScanOutcome
{
    ScanResult result = ScanResult::UnknownTicket;
    QString code;
    QString message;
    Booking booking;         // filled when the ticket exists for this performance
    Performance performance; // the gate's performance, or the other one for OtherPerformance
    QString when;            // yyyy-MM-dd HH:mm:ss of the earlier entry/exit that explains a refusal
    QString who;             // operator of that earlier entry/exit
    bool replayed = false;   // the stored answer of an earlier request with the same replay key
};

struct Summary
{
    qint64 total = 0;     // bookings not cancelled
    qint64 admitted = 0;  // admitted at least once
    qint64 insideNow = 0;
    qint64 leftNow = 0;   // admitted, currently outside
    qint64 notYet = 0;    // never admitted
    qint64 reentered = 0; // admitted more than once
    qint64 cancelled = 0;
    qint64 refused = 0;   // refused entry attempts
};

// What a scan_log row records besides the answer: a scan that ran, a repeated request answered
// from the replay store, or a request refused before anything was looked at.
inline constexpr auto kAuditScan = "scan";
inline constexpr auto kAuditRepeat = "repeat";
inline constexpr auto kAuditUnauthorized = "unauthorized"; // no valid session
inline constexpr auto kAuditForbidden = "forbidden";       // another operator's id or venue
inline constexpr auto kAuditManual = "manual"; // a supervisor's check-in/out from the dashboard

struct ScanLogEntry
{
    QString scannedAt;
    QString operatorId;
    QString bizcode;
    QString ticketRaw;
    QString mode;
    QString resultCode;
    QString resultMessage;
    qint64 durationUs = 0;
    QString clientAddress;
    QString sessionOperator;
    QString kind; // one of kAudit...
    QString manualReason; // for kAuditManual: why the admin in operatorId did it by hand
};

// A signed-in session of an operator. Times are seconds since the epoch.
struct SessionRecord
{
    QString keyHash; // the key itself is never stored
    QString operatorId;
    QString placeCode; // the operator's venue, filled when read
    QString clientAddress;
    qint64 createdAt = 0;
    qint64 lastUsedAt = 0;

    // Short name of the session for the admin command line.
    QString shortId() const { return keyHash.left(12); }
};

struct SignInAttempt
{
    QString attemptedAt; // yyyy-MM-dd HH:mm:ss, filled when read
    QString operatorId;  // as typed; for a place-code sign-in the session's operator
    QString clientAddress;
    QString result; // ok, wrong, throttled, no-performance, place-ok, place-forbidden, ...
};

// Requests refused before any session was known, counted per client address and minute rather
// than kept one row each, so that nobody can fill the disk without signing in.
struct RefusalCount
{
    QString minute; // yyyy-MM-dd HH:mm, local time
    QString clientAddress;
    QString what; // verify, summary, place, sign-in (throttled)
    qint64 count = 0;
    QString lastText; // the last ticket, place code or id sent, short and printable
};

// A venue supervisor who signs in to the dashboard; kept apart from gate operators.
struct AdminRecord
{
    QString id;
    QByteArray passwordHash;
    QString placeCode; // empty: every venue

    // A disabled admin's hash is kept behind a '!', which no password matches (the shadow file's
    // way), so enabling again needs only a new password.
    bool disabled() const { return passwordHash.startsWith('!'); }
};

// A signed-in dashboard session: the cookie's token is stored only as its hash.
struct AdminSession
{
    QString adminId;
    QString csrfToken;
};

// Accepted entries and exits of one minute ("yyyy-MM-dd HH:mm").
struct MinuteCount
{
    QString minute;
    qint64 entries = 0;
    qint64 exits = 0;
};

// What one gate operator (or admin, by hand) did for a performance.
struct GateActivity
{
    QString operatorId;
    qint64 scans = 0;
    qint64 accepted = 0;
    qint64 refused = 0;
    QString lastScanAt;
    qint64 lastMinute = 0; // scans in the last 60 seconds
    bool manual = false;   // the scans were made by hand from the dashboard
};

// A booking with its admission state, as the dashboard's search shows it.
struct BookingState
{
    Booking booking;
    bool inside = false;
    qint64 entries = 0;
    qint64 exits = 0;
};

// A booking with its admission state and who last moved it, as the command line shows it.
struct BookingRecord
{
    Booking booking;
    bool inside = false;
    int entries = 0;
    int exits = 0;
    QString lastEntryAt;
    QString lastEntryBy;
    QString lastExitAt;
    QString lastExitBy;
};

// Which audit rows to read; empty fields do not filter. Times are "yyyy-MM-dd HH:mm:ss" text,
// from inclusive, to exclusive.
struct AuditFilter
{
    QString bizcode;
    QString from;
    QString to;
    QString operatorId;
    QStringList resultCodes;
};

struct ImportReport
{
    int imported = 0;
    QStringList problems; // "line N: reason"
};

// Fills code and message of an outcome from its result, the same way for every backend.
void describeOutcome(ScanOutcome &outcome);

// All persistent state of the server. One instance holds one connection and is used from one
// thread. Every method throws StorageError on database failure; a scan either is recorded
// together with its audit row or not at all.
class Storage
{
public:
    virtual ~Storage() = default;

    virtual QString describe() const = 0; // connection for messages, without password
    virtual void initSchema() = 0;

    virtual std::optional<Venue> findVenue(const QString &placeCode) = 0;
    virtual std::optional<Performance> findPerformance(const QString &bizcode) = 0;
    virtual QList<Performance> performancesFrom(const QString &placeCode, const QString &fromStartsAt) = 0;
    virtual std::optional<OperatorRecord> findOperator(const QString &id) = 0;

    // The one state change of a ticket, decided by a single conditional write.
    virtual ScanOutcome scan(const ScanRequest &request) = 0;
    // The same change made by hand by a supervisor (operatorId names the admin), audited as manual.
    virtual ScanOutcome manualScan(const ScanRequest &request, const QString &reason) = 0;
    virtual std::optional<Summary> summary(const QString &bizcode) = 0;
    virtual QList<ScanLogEntry> scanLog(const QString &bizcode) = 0;

    virtual void putVenue(const Venue &venue) = 0;
    virtual void putPerformance(const Performance &performance) = 0;
    virtual void putOperator(const OperatorRecord &op) = 0;
    // Inserts or updates bookings; admission state of existing ones is kept.
    // Commits in chunks, so a scan never waits long behind an import; a failure midway leaves the
    // chunks before it in (importing the same list again is safe).
    virtual void putBookings(const QList<Booking> &bookings) = 0;
    // Removes bookings and audit rows of a performance (used to lay demo data anew).
    virtual void clearPerformance(const QString &bizcode) = 0;

    // Records a refused verification that was not run (no session, another operator or venue).
    virtual void auditRefusedScan(const ScanRequest &request, const QString &kind,
                                  const QString &code, const QString &message) = 0;

    // Sessions. createSession also drops every session idle since before dropIdleBefore.
    virtual void createSession(const SessionRecord &session, qint64 dropIdleBefore) = 0;
    // The live session with this key hash, its last use moved to now; a session idle since before
    // idleBefore is deleted and not returned, as is one whose operator no longer exists.
    virtual std::optional<SessionRecord> useSession(const QString &keyHash, qint64 now,
                                                    qint64 idleBefore) = 0;
    // useSession, and the performance bizcode names (none when there is none) read along with it,
    // as a verification needs both.
    virtual std::optional<SessionRecord> useSessionFor(const QString &keyHash, qint64 now,
                                                       qint64 idleBefore, const QString &bizcode,
                                                       std::optional<Performance> &performance)
    {
        std::optional<SessionRecord> session = useSession(keyHash, now, idleBefore);
        if (session)
            performance = findPerformance(bizcode);
        return session;
    }
    virtual QList<SessionRecord> sessions(const QString &operatorId = {}) = 0; // all when empty
    virtual bool revokeSession(const QString &keyHash) = 0;
    // Ends every session of an operator (password changed, operator disabled); returns how many.
    virtual int revokeSessions(const QString &operatorId) = 0;

    virtual void recordSignIn(const SignInAttempt &attempt) = 0;
    virtual QList<SignInAttempt> signInLog(int newest) = 0; // newest first
    // Adds counts to those of the same minute, address and kind.
    virtual void addRefusalCounts(const QList<RefusalCount> &counts) = 0;
    virtual QList<RefusalCount> refusalCounts(int newest) = 0; // newest minute first
    // Removes what nobody signed in for, older than stamp (yyyy-MM-dd HH:mm:ss): sign-in attempts,
    // refusal counts and the audit of unauthenticated verifications of earlier versions. The audit
    // of admissions stays. Returns how many rows went.
    virtual qint64 pruneUnauthenticated(const QString &stamp) = 0;

    // Dashboard: supervisors, their sessions and read-only views of the audit.
    virtual QList<Venue> venues() = 0;
    virtual void putAdmin(const AdminRecord &admin) = 0;
    virtual std::optional<AdminRecord> findAdmin(const QString &id) = 0;
    virtual QList<AdminRecord> admins() = 0; // by id
    // Removes an admin and its sessions; false when there is none.
    virtual bool removeAdmin(const QString &id) = 0;
    virtual void putAdminSession(const QString &tokenHash, const AdminSession &session, qint64 nowSecs) = 0;
    // The session if it was used within idleSecs; marks it used now. Expired sessions are removed.
    virtual std::optional<AdminSession> useAdminSession(const QString &tokenHash, qint64 nowSecs,
                                                        qint64 idleSecs) = 0;
    virtual void removeAdminSession(const QString &tokenHash) = 0;
    // Minutes with at least one accepted entry or exit since fromStamp (yyyy-MM-dd HH:mm:ss), in order.
    virtual QList<MinuteCount> minuteSeries(const QString &bizcode, const QString &fromStamp) = 0;
    // Per operator; lastMinuteStamp starts the "scans per minute now" window.
    virtual QList<GateActivity> gateActivity(const QString &bizcode, const QString &lastMinuteStamp) = 0;
    // Newest first.
    virtual QList<ScanLogEntry> lastRefusals(const QString &bizcode, int limit) = 0;
    // Ticket number or holder's name containing text, at most limit, by ticket number.
    virtual QList<BookingState> searchBookings(const QString &bizcode, const QString &text, int limit) = 0;
    // Accepted entries and exits of one ticket, oldest first.
    virtual QList<ScanLogEntry> ticketHistory(const QString &bizcode, const QString &ticketNo) = 0;
    // Season administration (the command line's list, show and change commands). The setters
    // return false when the thing to change does not exist.
    virtual int schemaVersion() = 0;
    virtual QList<Performance> performances(const QString &placeCode) = 0; // empty: every venue
    virtual QList<OperatorRecord> operators(const QString &placeCode) = 0; // empty: every venue
    virtual QList<BookingRecord> bookings(const QString &bizcode) = 0;
    virtual std::optional<BookingRecord> findBooking(const QString &bizcode, const QString &ticketNo) = 0;
    virtual bool addOperator(const OperatorRecord &op) = 0; // false: the id is taken
    virtual bool setOperatorDisabled(const QString &id, bool disabled) = 0;
    virtual bool setOperatorPassword(const QString &id, const QByteArray &passwordHash) = 0;
    virtual bool setBookingCancelled(const QString &bizcode, const QString &ticketNo, bool cancelled) = 0;
    virtual qint64 scanCount(const QString &bizcode) = 0;
    // Removes a performance and its bookings; refuses (StorageError) one that has audit rows.
    virtual bool removePerformance(const QString &bizcode) = 0;
    virtual QList<ScanLogEntry> audit(const AuditFilter &filter) = 0;
    // A consistent copy of the whole database in a new SQLite file; StorageError where the backend
    // cannot (PostgreSQL has its own tools).
    virtual void backupTo(const QString &path) = 0;
    // Throws StorageError unless the database answers a read now and, where the backend has one,
    // the process's writer is not stuck.
    virtual void checkHealth() { schemaVersion(); }

    // Performance a gate of the venue checks now: today's current or next one, else today's last,
    // else the next upcoming one.
    std::optional<Performance> gatePerformance(const QString &placeCode, const QDateTime &now);
};

// How a connection is used. Serving: many connections of one process answer gates, so waits for
// locks are cut short (StorageBusy) and SQLite scans of the process go through one writer that
// commits them in groups. Admin: one connection that may wait for others as long as it takes.
enum class StorageUse { Admin, Serving };

// How long a scan may wait for the database, counted from when its request arrived.
inline constexpr qint64 kScanBudgetMs = 1500;

// Opens a database by URL: empty (qav.db here), a plain path, sqlite:///path or
// postgresql://user[:password]@host[:port]/db[?host=/socket/dir]. A PostgreSQL password given
// apart from the URL wins; without any, the client library's PGPASSWORD and ~/.pgpass apply.
// Throws StorageError; its text never carries the password.
std::unique_ptr<Storage> openStorage(const QString &url, const QString &password = {},
                                     StorageUse use = StorageUse::Admin);

// The URL as it may be shown: without any password.
QString redactedUrl(const QString &url);

// The SQLite file a database URL names, or an empty string for another backend.
QString sqlitePathOf(const QString &url);

} // namespace qav
