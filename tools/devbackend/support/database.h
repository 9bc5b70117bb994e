#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

struct pg_conn;
struct pg_result;

// A statement the database refused, with its SQLSTATE and texts.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(std::string sqlState, std::string message, std::optional<std::string> detail,
                  std::optional<std::string> hint)
        : std::runtime_error(message)
        , sqlState(std::move(sqlState))
        , message(std::move(message))
        , detail(std::move(detail))
        , hint(std::move(hint))
    {
    }
    std::string sqlState;
    std::string message;
    std::optional<std::string> detail;
    std::optional<std::string> hint;
};

// Rows of text values; nothing for SQL null.
class Rows {
public:
    using Row = std::vector<std::optional<std::string>>;
    explicit Rows(std::vector<Row> rows)
        : _rows(std::move(rows))
    {
    }
    bool empty() const { return _rows.empty(); }
    std::size_t size() const { return _rows.size(); }
    const Row& operator[](std::size_t i) const { return _rows[i]; }
    auto begin() const { return _rows.begin(); }
    auto end() const { return _rows.end(); }
    // The first column of the first row, or nothing.
    std::optional<std::string> value() const { return _rows.empty() ? std::nullopt : _rows[0][0]; }

private:
    std::vector<Row> _rows;
};

// One blocking connection. Statements always take their values as parameters, never spliced into the text.
class Database {
public:
    using Parameter = std::optional<std::string>;

    explicit Database(const std::string& connectionInfo);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Rows query(const std::string& statement, const std::vector<Parameter>& parameters = {});
    void execute(const std::string& statement, const std::vector<Parameter>& parameters = {});

    // Runs `work` in one transaction; rolls back if it throws.
    template<typename Work>
    auto transaction(Work&& work)
    {
        execute("begin");
        try {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                execute("commit");
            } else {
                auto result = work();
                execute("commit");
                return result;
            }
        } catch (...) {
            _rollback();
            throw;
        }
    }

private:
    void _rollback();
    pg_conn* _connection;
};
