#pragma once

// The scripting agent's own properties ("Scripting Agent"), read and written by the script editor.

namespace velnor::contract {

// "NAME", "SCRIPT": a client writes them to make a script.
inline constexpr char kScriptingAddScript[] = "AGENT_SCRIPTING_ADD_SCRIPT";
// Each script's own property: this prefix and its id from 1 ("AGENT_SCRIPTING_SCRIPT_1"), texts "NAME" and
// "SCRIPT"; the agent defines it, a client writes it.
inline constexpr char kScriptingScriptPrefix[] = "AGENT_SCRIPTING_SCRIPT_";
// Any of many, one item per script named like its property: a client switches an item on to run, abort or
// delete that script, or to have it run when the agent loads or unloads.
inline constexpr char kScriptingExecuteScript[] = "AGENT_SCRIPTING_EXECUTE_SCRIPT";
inline constexpr char kScriptingAbortScript[] = "AGENT_SCRIPTING_ABORT_SCRIPT";
inline constexpr char kScriptingDeleteScript[] = "AGENT_SCRIPTING_DELETE_SCRIPT";
inline constexpr char kScriptingOnLoadScript[] = "AGENT_SCRIPTING_ON_LOAD_SCRIPT";
inline constexpr char kScriptingOnUnloadScript[] = "AGENT_SCRIPTING_ON_UNLOAD_SCRIPT";

} // namespace velnor::contract
