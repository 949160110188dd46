#pragma once

// A PostgreSQL URL as libpq reads it, the host list of a failover pair included:
//   postgresql://user[:password]@host[:port][,host[:port]...]/db[?name=value&...]
// Only the parameters in kPassedOn reach the client library; any other is refused by name, so a
// setting the administrator wrote is never dropped unnoticed.

#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

namespace qav {

struct PgParams
{
    QString host; // name, address or socket directory; several, comma-separated, in turn
    QString port; // one for every host, or one per host, comma-separated
    QString user;
    QString password;
    QString database;
    QList<std::pair<QString, QString>> options; // passed on as they stand
    QString description; // postgresql://user@hosts/db, for logs: no password, no options
};

// Throws StorageError naming what is wrong (never the password).
PgParams parsePostgresUrl(const QString &url, const QString &password = {});

// The parameters a URL may carry.
const QStringList &pgUrlParameters();

// The URL as it may be shown: the password in it, or in a password parameter, left out.
QString redactedPgUrl(const QString &url);

} // namespace qav
