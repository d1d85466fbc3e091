#pragma once
#include <atomic>

namespace velmor::api {

// Whether the device API's server answered the last request sent to it. No whole answer (no
// connection, a time-out, a connection that closed mid-answer, a certificate that is not trusted)
// and a gateway's word that the server behind it is not there (502, 504) count as not reached; any
// other answer, a refusal too, as reached. Shared by every client of one program, on any thread.
class ServerReach {
 public:
  void record(bool reached) { unreachable_.store(!reached); }
  bool unreachable() const { return unreachable_.load(); }

 private:
  std::atomic<bool> unreachable_{false};
};

}  // namespace velmor::api
