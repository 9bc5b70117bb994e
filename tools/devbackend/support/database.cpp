#include "tools/devbackend/support/database.h"

#include <libpq-fe.h>

namespace {

std::optional<std::string> field(const PGresult* result, int code)
{
    const char* value = PQresultErrorField(result, code);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

Database::Database(const std::string& connectionInfo)
    : _connection(PQconnectdb(connectionInfo.c_str()))
{
    if (PQstatus(_connection) != CONNECTION_OK) {
        const std::string message = PQerrorMessage(_connection);
        PQfinish(_connection);
        throw std::runtime_error("cannot connect to the database: " + message);
    }
}

Database::~Database()
{
    PQfinish(_connection);
}

Rows Database::query(const std::string& statement, const std::vector<Parameter>& parameters)
{
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const auto& parameter : parameters) {
        values.push_back(parameter ? parameter->c_str() : nullptr);
    }
    PGresult* result = PQexecParams(_connection, statement.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        DatabaseError error(field(result, PG_DIAG_SQLSTATE).value_or("XX000"),
                            field(result, PG_DIAG_MESSAGE_PRIMARY).value_or(PQerrorMessage(_connection)),
                            field(result, PG_DIAG_MESSAGE_DETAIL), field(result, PG_DIAG_MESSAGE_HINT));
        PQclear(result);
        throw error;
    }
    std::vector<Rows::Row> rows;
    const int rowCount = PQntuples(result);
    const int columnCount = PQnfields(result);
    rows.reserve(static_cast<std::size_t>(rowCount));
    for (int r = 0; r < rowCount; ++r) {
        Rows::Row row;
        row.reserve(static_cast<std::size_t>(columnCount));
        for (int c = 0; c < columnCount; ++c) {
            row.push_back(PQgetisnull(result, r, c) ? std::nullopt
                                                    : std::optional<std::string>(PQgetvalue(result, r, c)));
        }
        rows.push_back(std::move(row));
    }
    PQclear(result);
    return Rows(std::move(rows));
}

void Database::execute(const std::string& statement, const std::vector<Parameter>& parameters)
{
    query(statement, parameters);
}

void Database::_rollback()
{
    PQclear(PQexec(_connection, "rollback"));
}
