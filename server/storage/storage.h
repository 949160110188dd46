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
    QString mode; // "I" entry, "O" exit; anything else is refused
    QString bizcode;
    QString ticketRaw; // as scanned; looked up trimmed, recorded as is
    QString operatorId;
    qint64 startedNs = 0; // steady-clock time the request arrived, for the audit's duration
};

struct ScanOutcome
{
    ScanResult result = ScanResult::UnknownTicket;
    QString code;
    QString message;
    Booking booking;         // filled when the ticket exists for this performance
    Performance performance; // the gate's performance, or the other one for OtherPerformance
    QString when;            // yyyy-MM-dd HH:mm:ss of the earlier entry/exit that explains a refusal
    QString who;             // operator of that earlier entry/exit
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
    virtual std::optional<Summary> summary(const QString &bizcode) = 0;
    virtual QList<ScanLogEntry> scanLog(const QString &bizcode) = 0;

    virtual void putVenue(const Venue &venue) = 0;
    virtual void putPerformance(const Performance &performance) = 0;
    virtual void putOperator(const OperatorRecord &op) = 0;
    // Inserts or updates bookings in one transaction; admission state of existing ones is kept.
    virtual void putBookings(const QList<Booking> &bookings) = 0;
    // Removes bookings and audit rows of a performance (used to lay demo data anew).
    virtual void clearPerformance(const QString &bizcode) = 0;

    // Performance a gate of the venue checks now: today's current or next one, else today's last,
    // else the next upcoming one.
    std::optional<Performance> gatePerformance(const QString &placeCode, const QDateTime &now);
};

// Opens a database by URL: empty (qav.db here), a plain path, sqlite:///path or
// postgresql://user[:password]@host[:port]/db[?host=/socket/dir]. Throws StorageError.
std::unique_ptr<Storage> openStorage(const QString &url);

} // namespace qav
