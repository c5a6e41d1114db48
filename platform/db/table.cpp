/*
 * Gives integer access to the columns of one record of an engine table and writes the changed
 * record back. Opening loads a private copy of the table, makes one field object per column and
 * copies the first record into a buffer; the fields decode from and encode into that buffer, and
 * nothing reaches the disk before Post. The calls run Edit, field writes, then Post or Cancel. A
 * post only marks the loaded copy stale, and the next Edit or RecordCount reads it again. A
 * separate routine verifies a table and keeps a copy of it before a change.
 */
#include "db/table.h"

#include <cfenv>
#include <cmath>
#include <cstring>

#include "engine/check/verify.h"
#include "engine/repair/recovery.h"
#include "engine/runtime/errors.h"
#include "engine/storage/lock.h"
#include "engine/table.h"
#include "engine/update.h"
#include "rtl/convert.h"
#include "rtl/path.h"

namespace db {

TFieldType FieldTypeOf(engine::FieldType t) {
  using engine::FieldType;
  switch (t) {
    case FieldType::Alpha: return TFieldType::ftString;
    case FieldType::Short: return TFieldType::ftSmallint;
    case FieldType::Long: return TFieldType::ftInteger;
    case FieldType::AutoInc: return TFieldType::ftAutoInc;
    case FieldType::Number: return TFieldType::ftFloat;
    case FieldType::Money: return TFieldType::ftCurrency;
    case FieldType::Bcd: return TFieldType::ftBCD;
    case FieldType::Logical: return TFieldType::ftBoolean;
    case FieldType::Date: return TFieldType::ftDate;
    case FieldType::Time: return TFieldType::ftTime;
    case FieldType::Timestamp: return TFieldType::ftDateTime;
    case FieldType::RawBytes: return TFieldType::ftBytes;
    case FieldType::Memo: return TFieldType::ftMemo;
    case FieldType::Blob: return TFieldType::ftBlob;
    case FieldType::FmtMemo: return TFieldType::ftFmtMemo;
    case FieldType::Ole: return TFieldType::ftOle;
    case FieldType::Graphic: return TFieldType::ftGraphic;
  }
  // A type value outside the cases above is treated as a blob, which has no integer access.
  return TFieldType::ftBlob;
}

namespace {
[[noreturn]] void NoIntegerAccess(const std::string& name) {
  throw EDatabaseError("Field '" + name + "' has no integer value");
}
[[noreturn]] void OutOfRange(const std::string& name, int64_t v, int64_t lo, int64_t hi) {
  throw rtl::ERangeError(std::to_string(v) + " is not a valid value for field '" + name +
                         "'. The allowed range is " + std::to_string(lo) + " to " +
                         std::to_string(hi));
}
// Rounds to the nearest whole number, a half to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
// The caller's rounding mode is put back, since it is shared by the whole thread.
int32_t RoundHalfEven(long double d) {
  if (!std::isfinite(d)) throw rtl::EInvalidOp("Invalid floating point operation");
  const int old = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const long double r = std::nearbyintl(d);
  std::fesetround(old);
  // The range is tested after rounding, before the cast, which is undefined for a value that does
  // not fit: 2147483647.4 rounds to 2147483647 and passes, while 2147483647.5 rounds to 2147483648
  // and raises.
  if (r < INT32_MIN || r > INT32_MAX) throw rtl::EInvalidOp("Invalid floating point operation");
  return static_cast<int32_t>(r);
}
bool IntegerKind(TFieldType t) {
  return t == TFieldType::ftSmallint || t == TFieldType::ftWord || t == TFieldType::ftInteger ||
         t == TFieldType::ftAutoInc;
}
}  // namespace

std::unique_ptr<TField> TField::Standalone(TFieldType type, const std::string& name, int size) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<TField> f(new TField);
  f->name_ = name;
  f->type_ = type;
  f->size_ = size;
  // A non-null value pointer is what marks a field as standalone. The other methods test it first,
  // because table_ stays null here.
  f->standaloneValue_ = std::make_unique<int64_t>(0);
  return f;
}

// Points into the table's buffer, so the result must not be kept across an assignment or clearing
// of that buffer. The buffer must hold a record; the callers make sure of it first.
uint8_t* TField::bytes() const { return table_->buffer_.data() + desc_.offset; }

bool TField::IsNull() const {
  if (standaloneValue_) return false;
  // With no current record the buffer is empty, and the field then counts as null.
  return table_->buffer_.empty() || engine::IsBlank(bytes(), desc_.size);
}

// Decodes the field from the buffer at each call, so during an edit it returns the value being
// edited, not the one on disk.
int32_t TField::AsInteger() const {
  if (standaloneValue_) {
    if (!IntegerKind(type_)) NoIntegerAccess(name_);
    return static_cast<int32_t>(*standaloneValue_);
  }
  if (table_->buffer_.empty())
    throw EDBEngineError(engine::err::kNoCurrentRecord, {"Table: " + table_->path_});
  const engine::Value v = engine::DecodeField(desc_, bytes());
  switch (type_) {
    // The text as the table's code page spells it, so that an error quotes it legibly; an empty
    // text is no integer either.
    case TFieldType::ftString: return rtl::StrToInt(table_->table_->Utf8(v.s));
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc: return v.blank() ? 0 : static_cast<int32_t>(v.i);
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency: return v.blank() ? 0 : RoundHalfEven(v.d);
    case TFieldType::ftBCD:
      if (v.blank()) return 0;
      // A value that is not blank but did not decode as BCD has no number to round, so it raises
      // instead of giving 0.
      if (v.kind != engine::Value::Kind::Bcd)
        throw rtl::EInvalidOp("Invalid floating point operation");
      return RoundHalfEven(std::strtold(v.s.c_str(), nullptr));
    default: NoIntegerAccess(name_);
  }
}

// Checks the value for the kind of field, then encodes it into the edit buffer. Each refusal made
// here comes before the encoding, so the buffer keeps its earlier value.
void TField::SetAsInteger(int32_t value) {
  if (standaloneValue_) {
    if (!IntegerKind(type_)) NoIntegerAccess(name_);
    // A standalone smallint takes the full 16-bit range, -32768 included, because it has no blank
    // marker on disk; a table column refuses that value below.
    if (type_ == TFieldType::ftSmallint && (value < -32768 || value > 32767))
      OutOfRange(name_, value, -32768, 32767);
    if (type_ == TFieldType::ftWord && (value < 0 || value > 65535))
      OutOfRange(name_, value, 0, 65535);
    *standaloneValue_ = value;
    return;
  }
  // In the two editing states the buffer is filled, so bytes() may be used below without a test
  // for an empty one.
  if (table_->state_ != TDataSetState::dsEdit && table_->state_ != TDataSetState::dsInsert)
    throw EDatabaseError("The table is not in edit mode");
  engine::Value v;
  switch (type_) {
    case TFieldType::ftString: {
      const std::string text = rtl::IntToStr(value);
      // The sign counts as a character: -1234 needs 5 and is refused by a field of size 4 rather
      // than cut short.
      if (text.size() > desc_.size)
        throw EDatabaseError("The value " + text + " does not fit field '" + name_ + "' of " +
                             std::to_string(desc_.size) + " characters");
      v = engine::Value::Text(text);
      break;
    }
    // The smallest value of each width is the blank marker on disk: it cannot be stored.
    case TFieldType::ftSmallint:
      if (value < -32767 || value > 32767) OutOfRange(name_, value, -32767, 32767);
      v = engine::Value::Int(value);
      break;
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
      if (value == INT32_MIN) OutOfRange(name_, value, -2147483647, 2147483647);
      v = engine::Value::Int(value);
      break;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency: v = engine::Value::Double(value); break;
    case TFieldType::ftBCD: v = engine::Value::Bcd(std::to_string(value)); break;
    default: NoIntegerAccess(name_);
  }
  if (engine::Status s = engine::EncodeField(desc_, v, bytes()); !s.ok())
    throw EDatabaseError("Field '" + name_ + "': " + s.message());
}

TTable::TTable(rtl::TComponent* owner) : rtl::TComponent(owner) {}

TTable::~TTable() {
  // An exception leaving a destructor would end the program.
  try {
    SetActive(false);
  } catch (...) {
  }
}

std::string TTable::ResolvePath() const {
  if (TableName.empty()) throw EDatabaseError("No table name");
  std::string path;
  // The separator decides how a name is read: a TableName holding one is used alone, otherwise
  // DatabaseName must hold one to count as a folder. A DatabaseName without a separator is refused
  // as an unknown database.
  if (TableName.find(rtl::PathDelim) != std::string::npos)
    path = TableName;  // a full path wins
  else if (DatabaseName.find(rtl::PathDelim) != std::string::npos)
    path = DatabaseName + rtl::PathDelim + TableName;
  else
    throw EDatabaseError("Unknown database: " + DatabaseName);
  return path;
}

void TTable::Load() {
  // Read under the family's shared lock, so that no writer is half way through; the table keeps
  // its own copy, and the lock goes when it is read.
  engine::LockedTable locked;
  const engine::Status s = engine::OpenLocked(path_, engine::FamilyLock::Mode::kShared, {}, locked);
  if (!s.ok())
    throw EDBEngineError(engine::ResultOf(s, engine::err::kCannotOpenTable),
                         {"Table: " + path_, s.message()});
  // Replaced only after a successful read, so a failed load leaves the earlier table in place.
  // Record pointers taken from the old table die here, and current_ must be found again because
  // records may have moved.
  table_ = std::move(locked.table);
}

void TTable::SetActive(bool value) {
  if (value == Active()) return;
  if (!value) {
    state_ = TDataSetState::dsInactive;  // an unposted edit is dropped
    stale_ = false;
    // Destroys the field objects, so pointers obtained from Fields() end with the closing.
    fields_.clear();
    buffer_.clear();
    table_.reset();
    current_ = -1;
    return;
  }
  if (!SessionName.empty() && SessionName != "Default")
    throw EDatabaseError("Unknown session: " + SessionName);
  DefaultSession().SetActive(true);
  path_ = ResolvePath();
  // Must come before Load, so that a write broken off earlier is finished before the records are
  // read.
  if (engine::Status s = engine::FinishInterruptedWrite(path_); !s.ok())
    throw EDBEngineError(engine::err::kIOError, {"Table: " + path_, s.message()});
  Load();
  for (size_t i = 0; i < table_->fields().size(); ++i) {
    std::unique_ptr<TField> f(new TField);
    f->table_ = this;
    f->index_ = i;
    f->desc_ = table_->fields()[i];
    f->name_ = table_->FieldNameUtf8(i);
    f->type_ = FieldTypeOf(f->desc_.type);
    // Only text columns report a size; the other kinds report 0.
    f->size_ = f->desc_.type == engine::FieldType::Alpha ? f->desc_.size : 0;
    fields_.push_back(std::move(f));
  }
  current_ = table_->records().empty() ? -1 : 0;
  if (current_ >= 0)
    buffer_.assign(table_->records()[0].bytes,
                   table_->records()[0].bytes + table_->header().recordSize);
  // Set last, so an opening that raises leaves the table inactive.
  state_ = TDataSetState::dsBrowse;
}

TField* TTable::Fields(int index) const {
  if (index < 0 || index >= FieldCount())
    throw rtl::EListError("List index out of bounds (" + std::to_string(index) + ")");
  return fields_[static_cast<size_t>(index)].get();
}

int TTable::RecordCount() {
  // On a closed table the stale flag is clear, so this does nothing and the count is 0.
  Refresh();
  return table_ ? static_cast<int>(table_->records().size()) : 0;
}

// Finds the posted record again by its bytes, since a changed key may have moved it and other
// processes may have added records. Among identical records the first is taken. The buffer already
// holds these bytes and is not refilled.
void TTable::Refresh() {
  if (!stale_) return;
  stale_ = false;
  const engine::Bytes written = buffer_;
  Load();
  current_ = -1;
  for (size_t i = 0; i < table_->records().size(); ++i)
    if (std::equal(written.begin(), written.end(), table_->records()[i].bytes)) {
      current_ = static_cast<int64_t>(i);
      break;
    }
}

void TTable::Edit() {
  if (!Active()) throw EDatabaseError("The table is not open");
  // Comes before current_ is looked at, because after a post the index may no longer point at the
  // record written.
  Refresh();
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return;
  if (current_ < 0) {
    buffer_.assign(table_->header().recordSize, 0);  // a new blank record
    state_ = TDataSetState::dsInsert;
  } else {
    // The buffer already holds the current record, so only the state changes. No lock is held
    // while editing; a write by another process shows up as a conflict in Post.
    state_ = TDataSetState::dsEdit;
  }
}

void TTable::Cancel() {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) return;
  // Restores the record from the loaded copy. After a cancelled insert there is none, so the
  // buffer is emptied, and reading a field of the table as an integer raises the no-current-record
  // error.
  if (current_ >= 0)
    buffer_.assign(table_->records()[current_].bytes,
                   table_->records()[current_].bytes + table_->header().recordSize);
  else
    buffer_.clear();
  state_ = TDataSetState::dsBrowse;
}

// Hands the buffer to the engine and, on a conflict, reloads the table and tries again. A key
// violation leaves the state as it was, so the caller can change the key and post again, or
// cancel.
void TTable::Post() {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
    throw EDatabaseError("The table is not in edit mode");
  const bool inserting = state_ == TDataSetState::dsInsert;
  const uint32_t rs = table_->header().recordSize;
  // The record as it was read, to find it again when another process wrote the table meanwhile.
  const engine::Bytes original =
      current_ >= 0 && !inserting
          ? engine::Bytes(table_->records()[current_].bytes, table_->records()[current_].bytes + rs)
          : engine::Bytes();
  engine::Status s;
  for (int attempt = 0;; ++attempt) {
    s = engine::PostRecord(*table_, inserting ? -1 : current_, buffer_);
    // Allows four tries: conflicts on attempts 0, 1 and 2 each reload the table, and one on
    // attempt 3 leaves the loop and is raised below as an engine error.
    if (!s.IsConflict() || attempt == 3) break;
    Load();
    current_ = -1;
    if (!inserting) {
      for (size_t i = 0; i < table_->records().size() && current_ < 0; ++i)
        if (std::equal(original.begin(), original.end(), table_->records()[i].bytes))
          current_ = static_cast<int64_t>(i);
      // No record has the original bytes any more, so another process changed or removed it.
      // Raising here keeps its change from being overwritten.
      if (current_ < 0) {
        state_ = TDataSetState::dsBrowse;
        throw EDBEngineError(engine::err::kRecordChanged, {"Table: " + path_});
      }
    }
  }
  if (s.IsKeyViolation()) throw EDBEngineError(engine::err::kKeyViolation, {"Table: " + path_});
  if (!s.ok())
    throw EDBEngineError(engine::ResultOf(s, engine::err::kTableDamaged),
                         {"Table: " + path_, s.message()});
  // Browse again, standing on the record just written; the table is read anew when it is next
  // needed, so a post costs what it writes.
  stale_ = true;
  state_ = TDataSetState::dsBrowse;
}

std::string KeepSoundTableBeforeChange(const std::string& path, const std::string& why) {
  engine::OpenOptions open;
  open.mapped = true;
  engine::Verification v;
  if (engine::Status s = engine::VerifyUnderLock(path, v, open, engine::NoProgress()); !s.ok())
    throw EDBEngineError(engine::ResultOf(s, engine::err::kCannotOpenTable),
                         {"Table: " + path, s.message()});
  if (v.status != engine::kClean) {
    std::string found;
    // Quotes the first finding above Info as the reason for refusing.
    for (const auto& f : v.findings)
      if (f.severity != engine::Severity::Info) {
        found = f.code + ": " + f.message;
        break;
      }
    // The Korean text says that the check found damage, that nothing was changed, and that data
    // recovery must be run first.
    throw EDatabaseError(
        rtl::ExtractFileName(path) +
        ": 검사에서 손상이 발견되어 바꾸지 않았습니다. 먼저 자료복구를 하십시오 (" + found + ")");
  }
  engine::RecoveryFolder kept;
  // The verification result goes along with the copy. If the copy fails this raises, so a caller
  // that gets a path back knows the table was kept.
  if (engine::Status s = engine::KeepTableAsItStands(path, engine::kChangeNote, why, &v, kept);
      !s.ok())
    throw EDBEngineError(
        engine::ResultOf(s, engine::err::kIOError),
        {"Table: " + path, "the table could not be kept before the change: " + s.message()});
  return kept.path;
}

}  // namespace db
