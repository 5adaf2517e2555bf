// The one handler of the command bridge: recognises the interface's 33 command names,
// reads each call's services and then its arguments in a fixed order, checks the
// caller, and runs the command on the window thread or as a task on the async workers.
// Called on the window thread; keeps no state of its own.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/command_host.h"

namespace zel::lib {

// A command as the interface calls it: its name and the key of its one argument (empty when it
// takes none). The dispatcher reads a call's argument under this key and no other, so the table
// is what the interface must send.
struct CommandSpec {
  std::string_view name;
  std::string_view argument;
};

// Every command the dispatcher recognises, in its table's order.
std::span<const CommandSpec> command_table();

// False for a name that is no command (the bridge then answers not_found_text); true
// otherwise, and the call is then answered exactly once, now or from a task.
bool dispatch_command(CommandHost& host, CommandCall call);

// "Command <name> not found".
std::string not_found_text(std::string_view name);

// The text as one JSON string; "null" for a text the writer refuses.
std::string json_text(std::string_view text);

}  // namespace zel::lib
