// Small tables and validity files the tests write with the project's own writer: a fixture that
// shows one fault, made in the test.
#pragma once

#include <string>
#include <vector>

#include "engine/format/field.h"
#include "engine/format/validity.h"

namespace pxtest {

// A table of `fields` (its first `keyFields` the key) holding `rows`, each a value per field
// (blank past the row's end), at `path`. Fails the test where it cannot be written.
void WriteTable(const std::string& path, std::vector<engine::FieldDesc> fields, uint16_t keyFields,
                const std::vector<std::vector<engine::Value>>& rows, uint8_t blockKiB = 2);
// A validity file for the table at `path`: its level, stamp and field list from the table's
// header, no checks and no rules yet.
engine::ValidityFile ValidityFor(const std::string& path);
// Writes the validity file beside the table (<stem>.VAL).
void WriteValidity(const std::string& path, const engine::ValidityFile& v);
// A value in the stored form of the table's field at `position` (from 0).
engine::Bytes Stored(const std::string& path, size_t position, const engine::Value& v);

// Writes `bytes` over field `field` (by name) of the table's record `index` (in chain order), in
// the file itself: a value changed without the engine's checks. Returns the record's key as
// verify names it ("Id 3"), as it was before.
std::string PokeField(const std::string& path, size_t index, const std::string& field,
                      const std::string& bytes);

}  // namespace pxtest
