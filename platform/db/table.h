// The data-access table: opens a table by path, edits its current record through field
// objects read and written as integers, and posts the record through the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/dbtables.h"
#include "engine/format/field.h"
#include "rtl/classes.h"
#include "rtl/exceptions.h"

namespace engine {
class Table;
}

namespace db {

// A failure of the data-access layer that is not the engine's (an access or range error).
class EDatabaseError : public rtl::Exception {
  using Exception::Exception;
};

// Kinds of field objects; ftWord exists for fields of other sources (no table column is one).
enum class TFieldType {
  ftString,
  ftSmallint,
  ftWord,
  ftInteger,
  ftAutoInc,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftBoolean,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftMemo,
  ftBlob,
  ftFmtMemo,
  ftOle,
  ftGraphic
};
TFieldType FieldTypeOf(engine::FieldType t);

class TTable;

class TField {
 public:
  const std::string& FieldName() const { return name_; }
  TFieldType DataType() const { return type_; }
  int Size() const { return size_; }
  // Reading and writing as a signed 32-bit integer, by kind of field:
  //   string: the text through StrToInt (EConvertError) / the decimal text (EDatabaseError when
  //     the field is too narrow for it);
  //   smallint, word, integer, autoinc: the value, blank as 0 / the value after a range check
  //     (ERangeError);
  //   float, currency, BCD: rounded to the nearest, a half to even, blank as 0, EInvalidOp outside
  //     the 32-bit range / the number;
  //   every other kind: EDatabaseError (no integer access).
  int32_t AsInteger() const;
  void SetAsInteger(int32_t value);
  bool IsNull() const;

  // A field that belongs to no table (for the kinds no table column has, such as word).
  static std::unique_ptr<TField> Standalone(TFieldType type, const std::string& name, int size = 0);

 private:
  friend class TTable;
  TField() = default;
  uint8_t* bytes() const;
  TTable* table_ = nullptr;
  size_t index_ = 0;
  std::string name_;
  TFieldType type_ = TFieldType::ftString;
  int size_ = 0;
  engine::FieldDesc desc_;
  std::unique_ptr<int64_t> standaloneValue_;  // standalone fields keep their value here
};

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

class TTable : public rtl::TComponent {
 public:
  explicit TTable(rtl::TComponent* owner = nullptr);
  ~TTable() override;

  std::string DatabaseName;  // an alias, or a folder path when it holds a separator
  std::string TableName;     // a full path wins over the database name
  std::string SessionName;   // "" = the default session

  bool Active() const { return state_ != TDataSetState::dsInactive; }
  // Opening: one field object per column in column order, standing on the first record in
  // default order. Closing drops a record still being edited.
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }

  // Holds the current record for change; on a table without records begins a new blank one.
  void Edit();
  // Writes the edited record: in place when its key stays, at its new place in key order when
  // the key changes, refused with the engine's key-violation error when another record has the
  // new key. All or nothing on disk.
  void Post();
  void Cancel();

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField* Fields(int index) const;  // EListError outside 0..FieldCount-1
  int RecordCount();
  // The full path the table was opened by.
  const std::string& Path() const { return path_; }

 private:
  friend class TField;
  std::string ResolvePath() const;
  void Load();
  void Refresh();  // reads the table anew after a post
  bool stale_ = false;

  TDataSetState state_ = TDataSetState::dsInactive;
  std::string path_;
  std::unique_ptr<engine::Table> table_;
  std::vector<std::unique_ptr<TField>> fields_;
  engine::Bytes buffer_;  // the current record, or the one being edited
  int64_t current_ = -1;  // index of the current record in default order, -1 = none
};

// Before a change that is not a repair (the code increase): refuses a table that does not verify
// clean (EDatabaseError, saying to repair it first, with what the verification found), then keeps
// the family as it stands in a new recovery folder (RECOVERY/<table>/<stamp>/), as a repair keeps
// it; the folder's path. An engine failure raises EDBEngineError. Shows no progress.
std::string KeepSoundTableBeforeChange(const std::string& path, const std::string& why);

}  // namespace db
