// The one table of commands: every name the interface may call, how it runs,
// the arguments it reads in order, and its handler. The program's assembly
// makes one table and every subsystem binds its handlers and record checkers
// into it before any call arrives; after that the table is only read. Tests
// make tables of their own through the same assembly. A row without a handler reads its arguments
// and answers "not implemented yet: {name}".
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/command.h"

namespace rb {

enum class RunKind { kInline, kTask };

struct CommandEntry {
  std::string_view name;
  RunKind run;
  std::vector<ArgSpec> args;
  Handler handler;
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
  void BindRecord(std::string_view record, RecordChecker checker);
  const RecordChecker* FindRecord(std::string_view record) const;

  // Reads the call's arguments by the row's specs, in order. Failure: the
  // complete rejection "invalid args `{}` for command `{}`: {}".
  Result<Args> ReadArgs(const CommandEntry& entry, const CommandCall& call) const;

 private:
  std::vector<CommandEntry> entries_;
  std::vector<std::pair<std::string_view, RecordChecker>> records_;
};

// The reason (without the "invalid args" wrapper) for one argument value, by
// kind. Shared with record readers that read the same kinds.
Result<Json> CheckArgValue(std::string_view command, std::string_view key,
                           const Json* value, ArgKind kind, std::string_view record,
                           const CommandTable& table);

}  // namespace rb
