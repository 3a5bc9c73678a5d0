#pragma once
// Where every feature hands its command bodies to the dispatcher. Each feature keeps a
// registration function in a file of its own (app/commands_<feature>.cpp) and adds one line to
// register_all_commands; commands without a registered body answer "{command} is not available yet".
class Dispatcher;

void register_all_commands(Dispatcher& d);

void register_shell_commands(Dispatcher& d);            // app/commands_shell.cpp
void register_dispatcher_feature_commands(Dispatcher& d);  // app/commands_features.cpp
void register_secret_commands(Dispatcher& d);            // app/commands_secrets.cpp
void register_agent_commands(Dispatcher& d);             // app/commands_agents.cpp
void register_file_commands(Dispatcher& d);              // app/commands_files.cpp
void register_status_line_commands(Dispatcher& d);       // app/commands_statusline.cpp
void register_hook_commands(Dispatcher& d);              // app/commands_hooks.cpp
void register_speech_commands(Dispatcher& d);            // app/commands_speech.cpp
void register_flow_commands(Dispatcher& d);              // app/commands_flow.cpp
void register_desktop_commands(Dispatcher& d);           // app/commands_desktop.cpp
void register_phone_commands(Dispatcher& d);             // app/commands_phone.cpp
void register_spotify_commands(Dispatcher& d);           // app/commands_spotify.cpp
void register_integration_commands(Dispatcher& d);       // app/commands_integrations.cpp
void register_voice_commands(Dispatcher& d);             // app/commands_voice.cpp
void register_notes_commands(Dispatcher& d);             // app/commands_notes.cpp
void register_bridge_commands(Dispatcher& d);            // app/commands_bridge.cpp
void register_whatsapp_commands(Dispatcher& d);          // app/commands_whatsapp.cpp
