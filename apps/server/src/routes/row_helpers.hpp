// Small helpers for reading and writing rows and for paged list calls.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/errors.hpp"
#include "db/database.hpp"

namespace tesmora {

// SQL text joined from pieces (column lists shared by several statements).
inline std::string sql(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (auto part : parts) size += part.size();
    std::string text;
    text.reserve(size);
    for (auto part : parts) text.append(part);
    return text;
}

// (group, member) for every member of every group (`group_column` value of `table`) that one of
// `users` belongs to, read with one statement for all of them.
inline std::vector<std::pair<std::string, std::string>> group_rows(Database& db, std::string_view table,
                                                                   std::string_view group_column,
                                                                   const std::vector<std::string>& users) {
    boost::json::array ids;
    for (const auto& user : users) ids.emplace_back(user);
    SQLite::Statement query(
        db, sql({"SELECT ", group_column, ", user_id FROM ", table, " WHERE ", group_column, " IN (SELECT ",
                 group_column, " FROM ", table, " WHERE user_id IN (SELECT value FROM json_each(?)))"}));
    query.bind(1, boost::json::serialize(ids));
    std::vector<std::pair<std::string, std::string>> rows;
    while (query.executeStep()) rows.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getString());
    return rows;
}

inline void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& text) {
    if (text)
        statement.bind(index, *text);
    else
        statement.bind(index);
}

inline std::optional<std::string> optional_column(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

inline boost::json::value nullable_text(const SQLite::Column& column) {
    if (column.isNull()) return nullptr;
    return boost::json::value(column.getString());
}

inline boost::json::value nullable(const std::optional<std::string>& text) {
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

// The `limit` query parameter: `fallback` when absent, otherwise 1 to `max`.
inline std::int64_t page_limit(const RequestContext& ctx, std::int64_t fallback, std::int64_t max) {
    auto text = ctx.query("limit");
    if (!text) return fallback;
    std::string_view digits = *text;
    std::int64_t limit = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
    if (ec != std::errc{} || end != digits.data() + digits.size() || limit < 1 || limit > max) {
        throw bad_request("'limit' must be a number from 1 to " + std::to_string(max));
    }
    return limit;
}

}  // namespace tesmora
