#pragma once
// Table schemas derived from described records. A field's database tag (`.Db("...")`) is a list
// of items separated by ";", each a flag or "key:value":
//   column:name   type:text   size:64   primaryKey   autoIncrement   unique   uniqueIndex[:name]
//   index[:name]  default:0   not null  autoCreateTime   autoUpdateTime   softDelete   -
//   emptyNull (a text column that stores the empty text as NULL, so a unique index admits many)
// and, for relation fields, foreignKey:x   references:y   belongsTo   many2many:join_table
//   joinForeignKey:x   joinReferences:y   onDelete:cascade|setNull
// A field tagged "-" has no column. Record-valued fields (a record, an optional record, a list of
// records) never have a column: with relation items they are relations, else not stored. Fields
// of any, map, list kinds hold JSON text; a record-valued field is stored as JSON text only with
// "serializer:json".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace db {

struct Column {
  const utils::Field* field = nullptr;
  std::string name;
  enum class Type { Bool, Int, Uint, Float, String, Json } type = Type::String;
  int bits = 64;  // integers: 8, 16, 32 or 64
  int size = 0;   // texts: maximum characters (0: engine default)
  bool text = false;  // unbounded text type
  std::string raw_type;  // an explicit "type:" other than text
  bool primary = false;
  bool auto_increment = false;
  bool not_null = false;
  bool has_default = false;
  std::string def;
  bool create_time = false;
  bool update_time = false;
  bool soft_delete = false;
  bool empty_null = false;
  std::string comment;
};

struct Index {
  std::string name;  // without table: the full name is built per table
  bool unique = false;
  std::vector<std::string> columns;
  std::vector<int> priorities;  // of the columns, ascending
};

struct Relation {
  enum class Kind { HasOne, HasMany, BelongsTo, Many2Many } kind = Kind::HasOne;
  const utils::Field* field = nullptr;
  std::string foreign_key;  // has one/many: column of the related table; belongs to: own column
  std::string references;   // has one/many: own column; belongs to: column of the related table
  std::string join_table;   // many2many: base name, the handle's prefix goes in front
  std::string join_foreign_key;
  std::string join_references;
  std::string on_delete;  // "", "cascade" or "setNull"
};

struct Schema {
  const utils::Record* record = nullptr;
  std::vector<Column> columns;
  std::vector<Index> indexes;
  std::vector<Relation> relations;
  int primary = -1;      // index into columns
  int soft_delete = -1;  // index into columns

  const Column* Find(std::string_view column) const;
  const Column* Primary() const { return primary < 0 ? nullptr : &columns[primary]; }
  const Column* SoftDelete() const { return soft_delete < 0 ? nullptr : &columns[soft_delete]; }

  // The API marks of the description, by column name; a name the table lacks has none.
  bool Sortable(std::string_view column) const;
  bool ReadOnly(std::string_view column) const;
  // The column naming the user a row belongs to; nullptr when rows have no owner.
  const Column* Owner() const;

  static std::pair<Schema, utils::Error> Parse(const utils::Record& r);
};

// Column name of a field name: "SignInIp" gives "sign_in_ip".
std::string Snake(std::string_view name);
// Full index name for a table ("idx_quen_users_email"), shortened by a hash past 60 characters.
std::string IndexName(std::string_view table, const Index& ix);

// The schema of a record, parsed once; an invalid tag is a programming error and throws.
const Schema& SchemaFor(const utils::Record& r);
template <utils::Described T>
const Schema& SchemaOf() {
  static const Schema& s = SchemaFor(T::Describe());
  return s;
}

// Table names of records, for relations and delete actions that meet a record only through its
// description; a record not registered gets the prefix and its snake-case name.
void RegisterTable(const utils::Record* r, std::function<std::string()> name);
std::string TableOf(const utils::Record* r, std::string_view prefix);

// Cell of a row to the typed JSON value the column's field decodes; field value to a bound value.
utils::Error AssignCell(const Column& c, void* obj, const utils::Value& cell);
// AssignCell of a JSON column's text.
utils::Error AssignJsonText(const Column& c, void* obj, std::string_view text);
utils::Value BindValue(const Column& c, const void* obj);

}  // namespace db
