// The one table of commands: every name the interface may call, how it runs,
// the arguments it reads in order, and its handler. The program's assembly
// makes one table and every subsystem binds its rows into it before any call
// arrives, each in one function of one shape, `void
// RegisterXxxCommands(CommandTable&)`: handlers with Bind, the readers of the
// records its rows take with BindRecordReader. A record name a row uses must
// have a reader (or an explicit shape-only check) once the assembly is done;
// anything else is a programming error the assembly stops at. After that the
// table is only read. Tests make tables of their own through the same
// assembly. A row without a handler reads its arguments and answers "not
// implemented yet: {name}".
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/record_reader.h"

namespace rb {

enum class RunKind { kInline, kTask };

// The largest raw body a raw-body command takes, and the sentence that refuses
// a larger one; the shell stops reading there, so nothing bigger is held.
struct RawBodyCap {
  std::size_t bytes = 0;
  std::string_view too_large;
};

struct CommandEntry {
  std::string_view name;
  RunKind run;
  std::vector<ArgSpec> args;
  Handler handler;
  std::optional<RawBodyCap> raw_body_cap = std::nullopt;
  Arrival arrival = nullptr;  // task commands only
};

class CommandTable {
 public:
  // The 92 rows, no handler bound yet.
  CommandTable();

  // Exact, case-sensitive whole-name match; nullptr when not in the table.
  const CommandEntry* Find(std::string_view name) const;
  std::span<const CommandEntry> entries() const { return entries_; }

  // REQUIRES: start-up, before calls arrive. Aborts on an unknown name, which
  // is a programming error.
  void Bind(std::string_view name, Handler handler);
  // A handler with an arrival step (task commands; see Arrival).
  void Bind(std::string_view name, Handler handler, Arrival arrival);
  // The reader of a record kind, replacing any earlier one.
  void BindRecordReader(std::string_view record, RecordReader reader);
  // A reader that checks and keeps nothing.
  void BindRecord(std::string_view record, RecordChecker checker);
  // For a record whose reader a later change builds: only its outer shape (an
  // object, or an array of its values) is checked. Bound explicitly so that a
  // forgotten reader is still caught at start-up; binds nothing when the
  // record already has a reader.
  void BindRecordShape(std::string_view record);
  const RecordReader* FindRecord(std::string_view record) const;
  // The record names the rows use that have no reader, each once, in table
  // order. The program's assembly refuses to finish with any.
  std::vector<std::string_view> UnboundRecords() const;

  // Reads the call's arguments by the row's specs, in order. Failure: the
  // complete rejection "invalid args `{}` for command `{}`: {}".
  Result<Args> ReadArgs(const CommandEntry& entry, const CommandCall& call) const;

 private:
  std::vector<CommandEntry> entries_;
  std::vector<std::pair<std::string_view, RecordReader>> records_;
};

// The reader of a record type declared for core/record_reader.h: the record
// is read once, here, and its handler finds it with Args::Record<T>.
template <typename T>
RecordReader ReadsRecord() {
  return RecordReader{
      [](const Json& value) -> Result<std::any> {
        return std::any(std::make_shared<const T>(TRY(Read<T>(value))));
      },
      [](const Json& value) -> Result<std::any> {
        return std::any(std::make_shared<const std::vector<T>>(TRY(Read<std::vector<T>>(value))));
      },
  };
}

// The reason (without the "invalid args" wrapper) for one argument value, by
// kind; answers the value as the handler gets it.
Result<Json> CheckArgValue(std::string_view command, std::string_view key,
                           const Json* value, ArgKind kind, std::string_view record,
                           const CommandTable& table);

}  // namespace rb
