// The push sender: posts one message to the user's phone through an ntfy server, as a plain
// HTTP(S) POST to the server's address followed by the topic. HTTPS verifies the server's
// certificate against the system's trusted certificates and checks that it names the server.
// Every send uses a client of its own; one time limit bounds the whole exchange, name lookup
// included, and the answer is judged on its status line alone: its body is never read.
//
// A PushSender is immutable and thread-safe: any number of sends may run at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "engine/data.h"
#include "engine/status.h"

namespace tarnvell {

class PushSender {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{10000};

  // `timeLimit` bounds one whole exchange: looking the name up, connecting, the TLS handshake,
  // writing the request and reading the answer's status line and headers.
  explicit PushSender(std::chrono::milliseconds timeLimit = kDefaultTimeLimit)
      : timeLimit_(timeLimit) {}

  // Posts `message` (UTF-8) to settings.ntfyServer + "/" + settings.ntfyTopic. Fails without
  // sending anything when the topic is empty or the server address does not parse; fails with
  // the client's error when the exchange fails, and with the status text ("403 Forbidden") when
  // the server answers 300 or more. Redirects are not followed.
  Status sendPhone(const Settings& settings, const std::string& message) const;

  // This sender as the engine's sendPhone effect. The function holds a copy of the sender.
  std::function<Status(const Settings&, const std::string&)> asEffect() const;

 private:
  std::chrono::milliseconds timeLimit_;
};

// A response status as "<code> <reason phrase>": the phrase the server sent, or the standard
// phrase for the code when the server sent none (just the code when there is no such phrase).
std::string statusText(int code, std::string_view reason);

}  // namespace tarnvell
