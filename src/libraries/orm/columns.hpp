#pragma once
// A record type is described once by its column table: the base name of its table, the
// column names in order and the fields they fill. Reads map result columns to fields by
// name; a column the record lacks is ignored, and a field whose column is missing or NULL
// keeps its zero value.
#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/result.hpp"
#include "orm/value.hpp"

namespace orm {

// A result set as the server returned it.
struct Rows {
  std::vector<std::string> columns;
  // The table each column came from, as the statement names it; empty for a computed one.
  std::vector<std::string> tables;
  std::vector<std::vector<Value>> values;
};

struct ColumnOptions {
  // Marks the table's key; an insert leaves a zero key to the database.
  bool primary_key = false;
};
inline constexpr ColumnOptions kPrimaryKey{true};

template <class R>
struct Column {
  std::string name;
  bool primary_key = false;
  std::function<common::Error(R&, const Value&)> assign;
  std::function<Value(const R&)> read;
};

template <class R, class M>
Column<R> Col(std::string name, M R::*member, ColumnOptions options = {}) {
  return Column<R>{std::move(name), options.primary_key,
                   [member](R& record, const Value& v) { return FromValue(v, record.*member); },
                   [member](const R& record) { return ToValue(record.*member); }};
}

template <class R>
class ColumnTable {
 public:
  // base: the table's name without the session's prefix.
  ColumnTable(std::string base, std::initializer_list<Column<R>> columns)
      : base_(std::move(base)), columns_(columns) {
    key_ = 0;
    bool found = false;
    for (std::size_t i = 0; i < columns_.size() && !found; ++i) {
      if (columns_[i].primary_key) {
        key_ = i;
        found = true;
      }
    }
    for (std::size_t i = 0; i < columns_.size() && !found; ++i) {
      if (common::EqualsIgnoreCase(columns_[i].name, "id")) {
        key_ = i;
        found = true;
      }
    }
  }

  [[nodiscard]] const std::string& Base() const { return base_; }
  [[nodiscard]] const std::vector<Column<R>>& Columns() const { return columns_; }
  // The column of that name (letter case ignored), or null.
  [[nodiscard]] const Column<R>* Find(std::string_view name) const {
    for (const auto& column : columns_) {
      if (common::EqualsIgnoreCase(column.name, name)) return &column;
    }
    return nullptr;
  }
  // The marked key, else the column "id", else the first column.
  [[nodiscard]] std::size_t KeyIndex() const { return key_; }
  [[nodiscard]] const Column<R>& Key() const { return columns_.at(key_); }

  // Result column j fills field mapping[j]; -1 when the record has no such column.
  [[nodiscard]] std::vector<int> Mapping(const std::vector<std::string>& names) const {
    std::vector<int> mapping(names.size(), -1);
    for (std::size_t j = 0; j < names.size(); ++j) {
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (common::EqualsIgnoreCase(names[j], columns_[i].name)) {
          mapping[j] = static_cast<int>(i);
          break;
        }
      }
    }
    return mapping;
  }

  // As Mapping, but only for the columns that came from table (letter case ignored).
  [[nodiscard]] std::vector<int> Mapping(const Rows& rows, std::string_view table) const {
    std::vector<int> mapping = Mapping(rows.columns);
    for (std::size_t j = 0; j < mapping.size(); ++j) {
      if (j >= rows.tables.size() || !common::EqualsIgnoreCase(rows.tables[j], table)) {
        mapping[j] = -1;
      }
    }
    return mapping;
  }

  [[nodiscard]] common::Result<R> MapRow(const std::vector<int>& mapping,
                                         const std::vector<std::string>& names,
                                         const std::vector<Value>& row) const {
    R record{};
    for (std::size_t j = 0; j < row.size() && j < mapping.size(); ++j) {
      if (mapping[j] < 0) {
        continue;
      }
      if (auto err = columns_[static_cast<std::size_t>(mapping[j])].assign(record, row[j])) {
        return common::Error("reading column " + names[j] + ": " + err.Text());
      }
    }
    return record;
  }

  [[nodiscard]] common::Result<std::vector<R>> MapRows(const Rows& rows) const {
    std::vector<int> mapping = Mapping(rows.columns);
    std::vector<R> out;
    out.reserve(rows.values.size());
    for (const auto& row : rows.values) {
      auto record = MapRow(mapping, rows.columns, row);
      if (!record) {
        return record.Err();
      }
      out.push_back(std::move(*record));
    }
    return out;
  }

 private:
  std::string base_;
  std::vector<Column<R>> columns_;
  std::size_t key_ = 0;
};

// A record type names its column table, and with it its table, through a static member
// Columns().
template <class R>
concept Record = requires {
  { R::Columns() } -> std::same_as<const ColumnTable<R>&>;
};

}  // namespace orm
