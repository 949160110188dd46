#pragma once

#include "server/storage/stores.h"

#include <memory>

namespace qav {

// All persistent state of the server, every role in one: what opens, owns and checks a
// connection holds this; the code that only uses it names its role (stores.h). One instance
// holds one connection and is used from one thread.
class Storage : public GateStore,
                public DashboardStore,
                public SeasonStore,
                public DrillStore,
                public SyncStore
{
public:
    virtual QString describe() const = 0; // connection for messages, without password
    virtual void initSchema() = 0;
    virtual int schemaVersion() = 0;
    // A consistent copy of the whole database in a new SQLite file; StorageError where the backend
    // cannot (PostgreSQL has its own tools).
    virtual void backupTo(const QString &path) = 0;
    // Throws StorageError unless the database answers a read now and, where the backend has one,
    // the process's writer is not stuck.
    virtual void checkHealth() { schemaVersion(); }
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
