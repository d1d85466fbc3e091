#include "queue/error.h"

namespace velmor::queue {

std::string QueueError::text() const {
  switch (kind_) {
    case Kind::Sql:
      return "queue journal: " + detail_;
    case Kind::Files:
      return "queue files: " + detail_;
    case Kind::Record:
      return "queue record: " + detail_;
    case Kind::NoMeeting:
      return "no meeting " + detail_ + " in the queue";
    case Kind::Closed:
      return "meeting " + detail_ + " is closed";
    case Kind::Invalid:
      return detail_;
  }
  return detail_;
}

}  // namespace velmor::queue
