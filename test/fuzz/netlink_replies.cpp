// One datagram of the kernel's socket-diagnostics replies, read for the
// request with the input's number: what it appends and the code it ends with.
#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include "fuzz_input.h"
#include "platform/posix/sock_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qhb::fuzz::Input input(data, size);
  const auto sequence = input.Take<std::uint8_t>();  // a small number, so that messages often carry it
  const bool exact = (input.Take<std::uint8_t>() & 1) != 0;
  const std::vector<unsigned char> datagram = input.Rest();

  std::vector<qhb::platform::DiagSocket> out;
  DWORD code = 0xFFFFFFFFu;
  const auto replies = qhb::platform::ReadDiagReplies(datagram.data(), datagram.size(), sequence, exact, out, &code);
  // One socket per message at most, and an exact request takes one.
  QHB_FUZZ_CHECK(out.size() <= datagram.size() / NLMSG_LENGTH(sizeof(inet_diag_msg)));
  if (exact) QHB_FUZZ_CHECK(out.size() <= 1);
  if (replies == qhb::platform::DiagReplies::Done) {
    QHB_FUZZ_CHECK(code != 0xFFFFFFFFu);
  } else {
    QHB_FUZZ_CHECK(code == 0xFFFFFFFFu);
  }
  return 0;
}
