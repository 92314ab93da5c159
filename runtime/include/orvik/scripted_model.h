#pragma once

// A model whose replies come from a script, for testing what sits on top of the runtime. Part of
// the testing library (orvik_runtime_testing): linking it makes scripted folders loadable; the
// shipped runtime refuses them as an unsupported model type.
//
// A folder whose config.json has "model_type": "orvik_scripted" loads as a scripted container;
// its script.json says what loading and each turn do:
//
//   {
//     "load":  {"delay": 0.1, "wait": "gate", "error": "text",       all optional; memory: bytes
//               "memory": 1048576,                                   the container holds while loaded;
//               "cacheBytesPerToken": 1000},                         what a prompt cache holds per token
//     "turns": [                                   turn N of the container plays entry N; the
//       {                                          last entry repeats (no entries: empty replies)
//         "steps": [
//           {"chunk": "Hel"},                      a text chunk
//           {"echo": true},                        a chunk holding the user's prompt
//           {"delay": 0.05},                       seconds after the previous delay's end (so
//                                                  a run of delays keeps its rate); ends early
//                                                  when the turn is stopped
//           {"wait": "gate"},                      blocks until openGate("gate") or a stop
//           {"error": "text"},                     the turn fails with ModelError("text")
//           {"allocate": 4096}                     bytes held until the turn ends (peak memory)
//         ],
//         "completion": {"promptTokenCount": 3, "generationTokenCount": 2, "promptTime": 0.1,
//                        "generateTime": 0.2, "stopReason": "stop" | "length" | "cancelled"}
//       }
//     ]
//   }
//
// Completion fields left out are measured or counted (prompt tokens: bytes of all message texts;
// generated tokens: chunks); "completion": false ends the turn without one. A prompt cache holds
// the last turn's messages and reply, a token being a byte of their texts: reusedTokenCount
// counts the bytes a turn's messages share with it from the start. With maxTokens set,
// a turn stops after that many chunks with the stop reason length. A stopped turn ends at its
// next step without a completion, as real models do.

#include <orvik/chat_template.h>
#include <orvik/model_container.h>
#include <string>
#include <vector>

namespace orvik::scripted {

inline constexpr const char* kModelType = "orvik_scripted";

// Writes config.json and script.json into `folder`, creating it when missing.
void writeFolder(const std::string& folder, const std::string& scriptJson);

// Lets every "wait" step on `name` pass, now and later, until closeAllGates().
void openGate(const std::string& name);
void closeAllGates();

// The messages each turn run on a scripted container received, in order.
std::vector<std::vector<ChatMessage>> transcript(const ModelContainer& container);

} // namespace orvik::scripted
