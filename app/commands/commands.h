#pragma once
// Where every feature hands its command bodies to the dispatcher. Each feature keeps a
// registration function in a file of its own (app/commands/<feature>.cpp) and adds one line to
// register_all_commands; commands without a registered body answer "{command} is not available yet".
class Dispatcher;

void register_all_commands(Dispatcher& d);

void register_shell_commands(Dispatcher& d);            // app/commands/shell.cpp
void register_dispatcher_feature_commands(Dispatcher& d);  // app/commands/features.cpp
void register_secret_commands(Dispatcher& d);            // app/commands/secrets.cpp
void register_agent_commands(Dispatcher& d);             // app/commands/agents.cpp
void register_file_commands(Dispatcher& d);              // app/commands/files.cpp
void register_status_line_commands(Dispatcher& d);       // app/commands/statusline.cpp
void register_hook_commands(Dispatcher& d);              // app/commands/hooks.cpp
void register_speech_commands(Dispatcher& d);            // app/commands/speech.cpp
void register_flow_commands(Dispatcher& d);              // app/commands/flow.cpp
void register_desktop_commands(Dispatcher& d);           // app/commands/desktop.cpp
void register_phone_commands(Dispatcher& d);             // app/commands/phone.cpp
void register_spotify_commands(Dispatcher& d);           // app/commands/spotify.cpp
void register_integration_commands(Dispatcher& d);       // app/commands/integrations.cpp
void register_voice_commands(Dispatcher& d);             // app/commands/voice.cpp
void register_notes_commands(Dispatcher& d);             // app/commands/notes.cpp
void register_bridge_commands(Dispatcher& d);            // app/commands/bridge.cpp
void register_whatsapp_commands(Dispatcher& d);          // app/commands/whatsapp.cpp
