// Findings: what verification and scanning find wrong, reported one by one to a Reporter so
// that a check never stops at the first problem. The caller decides how strict to be.
//
// Every kind of finding stands once, in the catalogue below: its code (part of the JSON output
// and of the verification table), its severity, the form its message takes and the line the
// manual gives it. Checks make their findings from it (Found); the manual's list of findings and
// the JSON schema's list of codes are made from it too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace engine {

// "1 record", "2 records": a count with its noun, for messages.
inline std::string Count(uint64_t n, const char* one, const char* many) {
  // Just the number 1 takes the singular, so Count(0, "record", "records") gives "0 records" and
  // Count(2, ...) gives "2 records". The caller passes both words, which lets irregular nouns such
  // as "entry" and "entries" work without a rule for plurals here. Neither word may be null, as
  // the chosen one is appended as a C string.
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

enum class Severity : uint8_t {
  Info = 0,     // a harmless leftover; nothing to repair
  Derived = 1,  // a derived structure (index, count, link) is wrong; a rebuild restores all
  Data = 2,     // data is damaged; some records may not come back
  Fatal = 3,    // the structure cannot be read
};
const char* SeverityName(Severity s);

// The catalogue, in the order the manual lists it: X(kind, code, severity, form, manual line).
// A severity that depends on what is found says so in the manual line: an index that the table
// does not keep up to date has its findings as info; a structure reconstructed with a guessed
// field is data.
#define PX_FINDINGS(X)                                                                             \
  X(kStructureUnreadable, "structure.unreadable", Fatal, "<why the table cannot be opened>",       \
    "The table cannot be opened and no structure could be reconstructed for it; nothing else is "  \
    "checked.")                                                                                    \
  X(kStructureReconstructed, "structure.reconstructed", Derived,                                   \
    "the header cannot describe the table (<damage>); its structure was reconstructed from "       \
    "<source>",                                                                                    \
    "The header is damaged; the fields, key and code page were taken from its own redundancy, a "  \
    "backup, a donor, the family's index files or the data (data when a field's type had to be "   \
    "guessed).")                                                                                   \
  X(kStructureEvidence, "structure.evidence", Info, "<what the reconstruction went by>",           \
    "One piece of evidence the reconstruction of a damaged header went by.")                       \
  X(kStructureUncertain, "structure.uncertain", Data,                                              \
    "<n fields' types are> a reading of the data, not what the table said: <fields>",              \
    "Some fields' types were read from the data alone; their values may come back in another "     \
    "type.")                                                                                       \
  X(kTableEncrypted, "table.encrypted", Info,                                                      \
    "the table is password-protected: its records and indexes cannot be checked without the "      \
    "password; <what to do>",                                                                      \
    "The table is password-protected: its header and those of its index files are checked, its "   \
    "records and indexes are not, and nothing is written; with the password removed in the "       \
    "program that owns the table, it can be checked and repaired.")                                \
  X(kFamilyForeignJournal, "family.foreign_journal", Data,                                         \
    "<why>; the table is not repaired while it lies there",                                        \
    "A replacement journal beside the table names files that are not the table's; it is left "     \
    "alone and blocks a repair.")                                                                  \
  X(kFamilyInterrupted, "family.interrupted", Derived,                                             \
    "a write of the table was cut off; the next repair (or opening of the table) finishes or "     \
    "undoes it",                                                                                   \
    "A replacement or a write in place was cut off; its journal finishes or undoes it at the "     \
    "next repair or opening.")                                                                     \
  X(kFamilyLeftover, "family.leftover", Info, "a file of the same name is not part of the table",  \
    "A file beside the table with its name is no member of its family (an index of another "       \
    "table, a stray file).")                                                                       \
  X(kHeaderFileSize, "header.file_size", Data,                                                     \
    "the file ends inside a block: <n> bytes after the last whole block",                          \
    "The table's file does not end at a block's end: it was cut short or grown.")                  \
  X(kHeaderFileBlocks, "header.file_blocks", Derived, "the header counts <n blocks> in the file",  \
    "The header's count of the file's blocks (0x0C) is not the number the file holds.")            \
  X(kHeaderMaxBlocks, "header.max_blocks", Derived, "maxBlocks differs from fileBlocks",           \
    "The header's two counts of the file's blocks (0x3A, 0x0C) differ.")                           \
  X(kHeaderBytesUsed, "header.bytes_used", Derived,                                                \
    "the 0x51 word does not end the header's contents",                                            \
    "The header's end of contents (0x51) is not where its field names and sort order end.")        \
  X(kHeaderFieldIds, "header.field_ids", Derived, "field id <id> is used twice",                   \
    "Two fields have the same field id.")                                                          \
  X(kHeaderNextFieldId, "header.next_field_id", Derived,                                           \
    "next field id is not above every field id",                                                   \
    "The next field id (0x64) is not above every field's id.")                                     \
  X(kHeaderVersionWords, "header.version_words", Derived,                                          \
    "the version words at 0x58/0x5A do not match the version byte",                                \
    "The header's version words (0x58, 0x5A) do not match its version byte.")                      \
  X(kHeaderEncryptionWord, "header.encryption_word", Derived,                                      \
    "0x25 does not hold the constant of level 5 and above",                                        \
    "The word at 0x25 does not hold the constant that tables of level 5 and above keep there.")    \
  X(kHeaderRebuildFlag, "header.rebuild_flag", Derived,                                            \
    "the header is marked as needing a rebuild",                                                   \
    "The header's modified flags say the table was left open for writing or needs a rebuild.")     \
  X(kChainEmpty, "chain.empty", Data, "the header names no first block but claims <n records>",    \
    "The header names no first block but counts records: the chain of data blocks is lost.")       \
  X(kChainFirstPastEnd, "chain.first_past_end", Data,                                              \
    "first block <n> past the end of the file (<n blocks>)",                                       \
    "The header's first block lies past the end of the file.")                                     \
  X(kChainNextPastEnd, "chain.next_past_end", Data,                                                \
    "block <b> links to block <n> past the end of the file (<n blocks>)",                          \
    "A data block links to a block past the end of the file; the chain ends there.")               \
  X(kChainLoop, "chain.loop", Data, "block <b> links back to block <c>, already on the chain",     \
    "A data block links back to a block already on the chain; the chain ends there.")              \
  X(kChainPrevWrong, "chain.prev_wrong", Derived, "block <b> says its previous block is <p>",      \
    "A data block's link to the block before it is not the block that links to it.")               \
  X(kChainLastBlock, "chain.last_block", Derived,                                                  \
    "the chain ends at another block than the header's lastBlock",                                 \
    "The chain ends at another block than the header's last block (0x10).")                        \
  X(kFreePastEnd, "free.past_end", Derived,                                                        \
    "free list links to block <n> past the end of the file",                                       \
    "The list of free blocks links to a block past the end of the file.")                          \
  X(kFreeLoop, "free.loop", Derived, "free list links back to block <n>",                          \
    "The list of free blocks links back to a block already on it.")                                \
  X(kBlockZeroed, "block.zeroed", Data, "block <n> on the chain is all zero bytes",                \
    "A block on the chain holds nothing but zero bytes: its records are lost.")                    \
  X(kBlockAddDataSize, "block.add_data_size", Data,                                                \
    "block <n> has addDataSize <v>, not a record count for records of <n> bytes",                  \
    "A data block's record count (its header's addDataSize) is not one its records can have.")     \
  X(kBlockOrphan, "block.orphan", Data,                                                            \
    "block <n> is neither on the chain nor free and holds <n records>",                            \
    "A block that holds records is neither on the chain nor free: its records are not seen; a "    \
    "rebuild takes them back.")                                                                    \
  X(kBlockLost, "block.lost", Derived,                                                             \
    "block <n> is neither on the chain nor free | blocks <n> to <n> (<n>) are neither on the "     \
    "chain nor free",                                                                              \
    "An empty or unreadable block is neither on the chain nor free.")                              \
  X(kBlockHeaderWiped, "block.header_wiped", Data,                                                 \
    "block <n> lost its block header (6 zero bytes); it holds <n record images>, which a rebuild " \
    "takes slot by slot",                                                                          \
    "A block lost its links and record count; a rebuild takes its records slot by slot.")          \
  X(kCountBlocks, "count.blocks", Derived,                                                         \
    "the header counts <n blocks> in use, the chain has <n>",                                      \
    "The header's count of blocks in use (0x0A) is not the chain's length.")                       \
  X(kCountRecords, "count.records", Derived, "the header counts <n records>, the chain holds <n>", \
    "The header's count of records (0x06) is not what the chain holds.")                           \
  X(kKeysOrder, "keys.order", Derived,                                                             \
    "<record> on the chain sorts before the one ahead of it | <n> more records out of key order",  \
    "Records of a keyed table are out of key order on the chain; a rebuild sorts them.")           \
  X(kKeysDuplicate, "keys.duplicate", Data,                                                        \
    "<record> on the chain repeats the key ahead of it | <n> more repeated keys",                  \
    "Two records of a keyed table have the same key; a rebuild keeps the first and sets the "      \
    "other aside.")                                                                                \
  X(kValueInvalid, "value.invalid", Data,                                                          \
    "<record>, field <name>: <why> | <n> more invalid values",                                     \
    "A field holds a value its type cannot have; a rebuild sets the record aside.")                \
  X(kRecordSuspect, "record.suspect", Data,                                                        \
    "<record> <why it may not be as it was> | <n> more records may have been zeroed | <n records " \
    "hold> other values than the index <name> names for them: the records or the index were "      \
    "damaged",                                                                                     \
    "A record may not be what the table held: its bytes are all zero (zeroed on disk), it lies "   \
    "beside such a record with the bytes towards it zero, or it holds other values than the old "  \
    "index files name for it. A rebuild puts it back and counts it.")                              \
  X(kBlobFileDamaged, "blob.file_damaged", Data, "<what is wrong with the blob file's blocks>",    \
    "The blob file's blocks do not follow each other as they must; blobs in the damaged part may " \
    "be lost.")                                                                                    \
  X(kBlobFileMissing, "blob.file_missing", Data,                                                   \
    "records refer to blobs, but the blob file is missing or unreadable",                          \
    "Records refer to blobs, but the blob file is missing or cannot be read.")                     \
  X(kBlobReference, "blob.reference", Data,                                                        \
    "<record>, field <name>: <why> | <n> more broken blob references",                             \
    "A record's blob reference names no blob the blob file holds, or one of another size.")        \
  X(kTextCodePage, "text.code_page", Info,                                                         \
    "the text does not read as code page <cp>, which the header names (<n> % of its non-ASCII "    \
    "bytes stand in words), but as <cp> (<n> %); export --encoding <cp> decodes it",               \
    "The table's text reads as another code page than its header names; exports can be told "      \
    "which (--encoding).")                                                                         \
  X(kSortUnknown, "sort.unknown", Info,                                                            \
    "the sort order '<name>' is not one this engine knows; keys are compared by their bytes | <n " \
    "records> on the chain sort before the one ahead of them by their bytes, where text decides: " \
    "the order of the sort order '<name>' may keep them so | <n index entries> sort before the "   \
    "one ahead of them by their bytes, where text decides: the order of the sort order '<name>' "  \
    "may keep them so",                                                                            \
    "The table's sort order is not one this program knows; keys are compared by their bytes.")     \
  X(kIndexUnexpected, "index.unexpected", Info,                                                    \
    "a primary index lies beside an unkeyed table; it is not used",                                \
    "A primary index lies beside a table without a key; it is not used.")                          \
  X(kIndexMissing, "index.missing", Derived, "the keyed table has no primary index (.PX)",         \
    "A keyed table has no primary index; a rebuild makes one.")                                    \
  X(kIndexUnreadable, "index.unreadable", Derived,                                                 \
    "<why the file cannot be read> | the file is not an index of this kind | the file is not a "   \
    "primary index",                                                                               \
    "The primary index cannot be read, or is not a primary index.")                                \
  X(kIndexFileSize, "index.file_size", Derived,                                                    \
    "the file holds <n blocks>, its header counts <n>",                                            \
    "An index file holds another number of blocks than its header counts; only those it counts "   \
    "are read.")                                                                                   \
  X(kIndexRecordSize, "index.record_size", Derived,                                                \
    "index entries of <n> bytes cannot hold a key and 6 bytes",                                    \
    "An index's entries are too small to hold a key and the block reference.")                     \
  X(kIndexCount, "index.count", Derived,                                                           \
    "the header counts <n> index entries, the tree holds <n> | an empty index claims entries",     \
    "An index's header counts another number of entries than its tree holds.")                     \
  X(kIndexBlockPastEnd, "index.block_past_end", Derived,                                           \
    "index names block <n> outside the file (<n blocks>)",                                         \
    "An index's tree names a block outside its file.")                                             \
  X(kIndexLoop, "index.loop", Derived, "index block <n> is reached twice",                         \
    "An index's tree reaches a block twice.")                                                      \
  X(kIndexAddDataSize, "index.add_data_size", Derived,                                             \
    "index block <n> has an impossible entry count",                                               \
    "An index block's entry count is not one it can have.")                                        \
  X(kIndexUpperKey, "index.upper_key", Derived,                                                    \
    "upper entry for block <n> does not carry its first key",                                      \
    "An upper entry of an index's tree does not carry the first key of the block it names.")       \
  X(kIndexUpperCount, "index.upper_count", Derived, "upper entry for block <n> counts <n>",        \
    "An upper entry of an index's tree counts other than the entries below it.")                   \
  X(kIndexLevels, "index.levels", Derived, "index claims <n> levels",                              \
    "An index claims more levels than a tree of its file can have.")                               \
  X(kIndexOutOfDate, "index.out_of_date", Derived,                                                 \
    "index has <n> leaf entries for <n> data blocks | leaf entry <n> has <what> | <n> more leaf "  \
    "entries disagree with the data | index leaves count <n records>, the table holds <n> | "      \
    "index entries do not fit the table's key | the index tree cannot be walked",                  \
    "An index's leaves do not name the table's blocks, first keys and counts as they stand.")      \
  X(kSecondaryUnreadable, "secondary.unreadable", Derived,                                         \
    "<why> | the file is not an index of this kind | the index definition does not fit the table", \
    "A secondary index cannot be read, or its definition does not fit the table.")                 \
  X(kSecondaryFileSize, "secondary.file_size", Derived,                                            \
    "the file holds <n blocks>, its header counts <n>",                                            \
    "A secondary index file holds another number of blocks than its header counts; only those it " \
    "counts are read.")                                                                            \
  X(kSecondaryStructure, "secondary.structure", Derived,                                           \
    "indexed field <n> does not match table field <n> | the index's fields are not the indexed "   \
    "fields followed by the record reference | <why the fields cannot be read>",                   \
    "A secondary index's fields are not the indexed fields of the table followed by the record "   \
    "reference.")                                                                                  \
  X(kSecondaryOrder, "secondary.order", Derived,                                                   \
    "index entry <n> does not sort after the one ahead of it by the table's sort order '<name>' "  \
    "| <n> more index entries out of order",                                                       \
    "A secondary index's entries are out of order.")                                               \
  X(kSecondaryOutOfDate, "secondary.out_of_date", Derived,                                         \
    "an index entry names a key the table does not hold | a key is indexed more than once | an "   \
    "index entry holds other values than its record | index holds <n entries> for <n records> | "  \
    "an index entry points at block <n> offset <n>, which holds no such record | <n> more index "  \
    "entries disagree with the table",                                                             \
    "A secondary index's entries do not name the table's records with their values as they "       \
    "stand.")                                                                                      \
  X(kSecondaryCount, "secondary.count", Derived,                                                   \
    "index header counts <n entries>, its chain holds <n>",                                        \
    "A secondary index's header counts another number of entries than its blocks hold.")           \
  X(kSecondaryStaleHint, "secondary.stale_hint", Info,                                             \
    "<n> index entries name an earlier block of their record (a hint)",                            \
    "Secondary index entries name a block their record was in before; the block is a hint, and "   \
    "the record is found.")                                                                        \
  X(kSecondaryTreeMissing, "secondary.tree_missing", Derived, "the index has no tree file",        \
    "A secondary index has no tree file beside it.")                                               \
  X(kSecondaryTreeUnreadable, "secondary.tree_unreadable", Derived,                                \
    "<why the tree file cannot be read> | the file is not an index of this kind",                  \
    "A secondary index's tree file cannot be read.")                                               \
  X(kValUnreadable, "val.unreadable", Info, "the validity file cannot be read",                    \
    "The validity checks file cannot be read; the table itself is not affected.")                  \
  X(kValSize, "val.size", Info,                                                                    \
    "the validity file is <n> bytes, more than any validity file holds; it is not read",           \
    "The validity checks file is larger than any such file can be; it is not read.")               \
  X(kValStamp, "val.stamp", Info, "the validity file belongs to another generation of the table",  \
    "The validity checks file belongs to another generation of the table.")                        \
  X(kValUnread, "val.unread", Info, "<what of the validity file is not read, and why>",            \
    "A part of the validity checks file cannot be read, or is of a kind no file seen so far "      \
    "holds; the rest is read and checked.")                                                        \
  X(kRuleUnchecked, "rule.unchecked", Info, "<a rule that is not checked, and why>",               \
    "A rule of the validity checks file is not checked: its master table is not in the folder or " \
    "does not fit, or the file describes other fields than the table has.")                        \
  X(kRuleRequired, "rule.required", Info,                                                          \
    "<record>: field <name> is blank, but it is required | <n more records break> <rule> (<n> in " \
    "all)",                                                                                        \
    "A record leaves a field blank that the table's validity checks require; the record is kept, " \
    "and this is never damage.")                                                                   \
  X(kRuleRange, "rule.range", Info,                                                                \
    "<record>: <field and value> is outside <rule> | <n more records break> <rule> (<n> in all)",  \
    "A record holds a value below the minimum or above the maximum of the table's validity "       \
    "checks; the record is kept, and this is never damage.")                                       \
  X(kRuleMaster, "rule.master", Info,                                                              \
    "<record>: <fields> has no master in <table> (rule <name>) | <n more records break> <rule> "   \
    "(<n> in all)",                                                                                \
    "A detail record of referential integrity has no master record in the master table beside "    \
    "it; the record is kept, and this is never damage.")

// The kinds are numbered from 0 in catalogue order: kStructureUnreadable is 0,
// kStructureReconstructed 1, kStructureEvidence 2. A row inserted in the middle shifts the numbers
// after it, so what is stored or sent out should be the code string, not this number. The enum has
// to stay scoped: VerifyStatus in the same namespace is unscoped and has a kStructureUnreadable of
// its own, with the value 3. One byte leaves room for 256 kinds.
enum class FindingKind : uint8_t {
// Keeps the first column of a row and drops the other four, so the bare severity names need no
// meaning here. Commas inside the quoted texts do not split a row, and neighbouring string
// literals count as one argument. The comma after the last kind is allowed in an enum.
#define PX_FINDING_KIND(kind, code, severity, form, manual) kind,
  // Expands to one enumerator per row, so adding a row to PX_FINDINGS is enough to create its
  // kind. The helper macro is undefined straight after, to keep its name out of the files that
  // include this header, while PX_FINDINGS stays defined for further expansions.
  PX_FINDINGS(PX_FINDING_KIND)
#undef PX_FINDING_KIND
};

struct Finding {
  // The values it expected and found, where the finding has them ("" where not).
  Finding& Expected(std::string e, std::string f) {
    expected = std::move(e);
    found = std::move(f);
    return *this;
  }

  FindingKind kind = FindingKind::kStructureUnreadable;
  std::string code;  // the kind's stable identifier, e.g. "chain.loop"
  // Held per finding because it may differ from the catalogue's: structure.reconstructed is listed
  // as Derived but is Data when a field's type had to be guessed. A finding left at the default
  // does not raise CollectingReporter::Worst.
  Severity severity = Severity::Info;
  // The default already means the table itself, so a finding about an index or blob file that
  // leaves this unset would be laid at the table's door.
  std::string file;     // file name within the family ("" = the table)
  // Signed and 64 bits wide, so that -1 stays apart from any block number; test for a value below
  // zero, not for zero, before showing it.
  int64_t block = -1;   // block number where known, else -1
  // Zero is a real place, the first byte of the file, which is why an unknown offset is -1. The 64
  // bits let it point beyond 4 GB.
  int64_t offset = -1;  // byte offset in the file where known, else -1
  // Kept as text, like the member after it, so that one pair serves numbers, keys and flags alike.
  // Both start out empty, which a receiver has to take as "not given".
  std::string expected;
  std::string found;
  // The full sentence with its values put in, following the form in the catalogue: for
  // count.records that could be "the header counts 12 records, the chain holds 10". Since its
  // words vary with the values, code that needs to recognise a finding should go by the code
  // member.
  std::string message;
};

// Whether the kind is one of the chain's (chain.*): what the walk along the chain of data blocks
// finds.
constexpr bool OfChain(FindingKind k) {
  return k >= FindingKind::kChainEmpty && k <= FindingKind::kChainLastBlock;
}

// One row of the catalogue as data, with its members in the same order as the arguments of X, so
// that a row can be written as a plain braced list. Swapping form and manual would still compile,
// as both are const char*, and would quietly exchange the two texts. The pointers own nothing;
// they suit string literals, which last as long as the program.
struct CataloguedFinding {
  // With the rows in catalogue order, this equals the row's position counted from 0, because the
  // enum and the rows come from the same list.
  FindingKind kind;
  // The part before the dot groups the findings by what was examined, such as chain, index or
  // secondary; the part after it tells the problem.
  const char* code;    // stable identifier, e.g. "chain.loop"
  // The starting point for a finding of this kind, not a promise: the severity to judge a reported
  // problem by is the one in the Finding itself.
  Severity severity;   // as found in the table's own files (see above)
  // Index.out_of_date shows both marks: its form allows "leaf entry <n> has <what>" or "<n> more
  // leaf entries disagree with the data". Some forms are a single placeholder, such as "<why the
  // table cannot be opened>", where the check supplies the whole text. Found is handed a finished
  // message, so a reworded check needs its form changed here as well.
  const char* form;    // the message's form: <...> stands for a value, " | " between forms
  // Long lines are built from neighbouring literals that the compiler joins with nothing between
  // them, so each piece but the last must end in its own space or two words run together.
  const char* manual;  // the manual's line
};

// The catalogue, in order; and the entry of one kind.
const std::vector<CataloguedFinding>& FindingCatalogue();
// A returned reference has no way to say "no such entry", so `k` has to be one of the enumerators
// and not an arbitrary number cast to FindingKind.
const CataloguedFinding& Catalogued(FindingKind k);

// Where a finding is: a file of the family ("" for the table), and the block and byte offset in
// it where known (-1 where not).
struct Place {
  std::string file;
  int64_t block = -1;
  int64_t offset = -1;
};

// A value of a finding's message as its text: text as it is, a number in decimal.
inline std::string FormValue(std::string s) { return s; }
inline std::string FormValue(const char* s) { return s; }
template <class N, class = std::enable_if_t<std::is_integral_v<N>>>
std::string FormValue(N n) {
  return std::to_string(n);
}

// The message of kind `k` written from its form: the form's alternative (" | " between them) with
// as many <...> as `values`, the first such, each <...> in turn the next value. A kind whose
// alternatives do not take that many values has its first alternative, the values in turn for as
// many <...> as there are and the rest left standing (a fault of the caller that shows).
// `alternative` (from 0) names the alternative where several take as many values.
std::string FormText(FindingKind k, const std::vector<std::string>& values, int alternative = -1);

// The alternative of a kind's form that a finding takes, where several take as many values.
struct Form {
  int alternative;
};

// A finding of kind `k` at `at`: its code and severity from the catalogue, its message written
// from the kind's form with `values` (FormText). The expected and found values, where the finding
// has them, are set on it after.
Finding Found(FindingKind k, Place at, std::vector<std::string> values, int alternative = -1);
template <class... Values>
Finding Found(FindingKind k, Place at, const Values&... values) {
  return Found(k, std::move(at), std::vector<std::string>{FormValue(values)...});
}
template <class... Values>
Finding Found(FindingKind k, Place at, Form form, const Values&... values) {
  return Found(k, std::move(at), std::vector<std::string>{FormValue(values)...}, form.alternative);
}

// Whether the table keeps an index up to date: a primary index and a maintained secondary index
// are kept; a secondary index that is not maintained is not (nothing reads the table through it).
enum class Upkeep : uint8_t { kKept, kNotKept };

// The rules by which a finding's severity is not its kind's, as the catalogue's lines say, each
// returning `f` so. A finding of an index file (its chain, its entries, its tree) is derived where
// the table keeps the index up to date (a rebuild makes it again from the table) and info where it
// does not.
Finding OfIndex(Finding f, Upkeep upkeep);
// A structure reconstructed with a field's type guessed from the data is data: the field's values
// may come back in another type.
Finding OfGuessedStructure(Finding f);

// Findings are pushed to the receiver as they turn up. Report returns nothing, so a receiver has
// no result by which to ask a check to stop; being strict means judging afterwards, for example by
// CollectingReporter::Worst.
class Reporter {
 public:
  // Virtual so that a receiver deleted through a Reporter pointer runs its own destructor too; for
  // CollectingReporter that is what frees the kept findings.
  virtual ~Reporter() = default;
  // `f` is lent for the length of the call and may be a temporary, so a receiver that needs it
  // later has to copy it.
  virtual void Report(const Finding& f) = 0;
};

// Keeps every finding in order.
class CollectingReporter : public Reporter {
 public:
  void Report(const Finding& f) override { findings.push_back(f); }
  bool Has(FindingKind k) const {
    for (const auto& f : findings)
      if (f.kind == k) return true;
    return false;
  }
  // By the code a report gives it (the tests' tables of cases name findings so).
  bool Has(const std::string& code) const {
    for (const auto& f : findings)
      if (f.code == code) return true;
    return false;
  }
  Severity Worst() const {
    Severity w = Severity::Info;
    for (const auto& f : findings)
      if (f.severity > w) w = f.severity;
    return w;
  }
  std::vector<Finding> findings;
};

// Discards everything.
class NullReporter : public Reporter {
 public:
  // For a caller that must pass a Reporter but has no use for the findings. The check still builds
  // each Finding before the call, so this saves the memory of keeping them, not the work of making
  // them.
  void Report(const Finding&) override {}
};

}  // namespace engine
