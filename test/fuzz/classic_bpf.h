// A classic BPF interpreter, as the kernel runs a socket filter: the
// accumulator, the index register and 16 words of scratch; a load outside the
// packet ends the program with 0 (the packet is dropped). Only what our
// filters use is accepted; any other instruction stops the run as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/filter.h>

#include "fuzz_input.h"

namespace qhb::fuzz {

inline std::uint32_t RunClassicBpf(const std::vector<sock_filter>& program, const unsigned char* packet,
                                   std::size_t length) {
  std::uint32_t a = 0;
  std::uint32_t x = 0;
  // Big-endian, as BPF reads packets; false outside the packet.
  const auto load = [&](std::uint64_t at, std::uint32_t size, std::uint32_t& out) {
    if (at + size > length) return false;
    out = 0;
    for (std::uint32_t i = 0; i < size; ++i) out = out << 8 | packet[at + i];
    return true;
  };
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& op = program[pc];
    const std::uint32_t size = BPF_SIZE(op.code) == BPF_W ? 4 : BPF_SIZE(op.code) == BPF_H ? 2 : 1;
    switch (BPF_CLASS(op.code)) {
      case BPF_LD:
        if (BPF_MODE(op.code) == BPF_ABS) {
          if (!load(op.k, size, a)) return 0;
        } else if (BPF_MODE(op.code) == BPF_IND) {
          if (!load(std::uint64_t{x} + op.k, size, a)) return 0;
        } else if (BPF_MODE(op.code) == BPF_IMM) {
          a = op.k;
        } else {
          QHB_FUZZ_CHECK(!"load mode");
        }
        break;
      case BPF_LDX: {
        QHB_FUZZ_CHECK(BPF_MODE(op.code) == BPF_MSH && size == 1);
        std::uint32_t byte = 0;
        if (!load(op.k, 1, byte)) return 0;
        x = (byte & 0x0F) * 4;
        break;
      }
      case BPF_ALU: {
        const std::uint32_t operand = BPF_SRC(op.code) == BPF_X ? x : op.k;
        switch (BPF_OP(op.code)) {
          case BPF_ADD: a += operand; break;
          case BPF_SUB: a -= operand; break;
          case BPF_AND: a &= operand; break;
          case BPF_OR: a |= operand; break;
          case BPF_LSH: a = operand < 32 ? a << operand : 0; break;
          case BPF_RSH: a = operand < 32 ? a >> operand : 0; break;
          default: QHB_FUZZ_CHECK(!"ALU operation");
        }
        break;
      }
      case BPF_JMP: {
        if (BPF_OP(op.code) == BPF_JA) {
          pc += op.k;
          break;
        }
        const std::uint32_t operand = BPF_SRC(op.code) == BPF_X ? x : op.k;
        bool taken = false;
        switch (BPF_OP(op.code)) {
          case BPF_JEQ: taken = a == operand; break;
          case BPF_JGT: taken = a > operand; break;
          case BPF_JGE: taken = a >= operand; break;
          case BPF_JSET: taken = (a & operand) != 0; break;
          default: QHB_FUZZ_CHECK(!"jump");
        }
        pc += taken ? op.jt : op.jf;
        break;
      }
      case BPF_RET: return BPF_RVAL(op.code) == BPF_A ? a : op.k;
      case BPF_MISC:
        if (BPF_MISCOP(op.code) == BPF_TAX) {
          x = a;
        } else {
          a = x;
        }
        break;
      default: QHB_FUZZ_CHECK(!"instruction class");
    }
  }
  // The kernel refuses a program that can run off its end.
  QHB_FUZZ_CHECK(!"ran off the end");
  return 0;
}

}  // namespace qhb::fuzz
