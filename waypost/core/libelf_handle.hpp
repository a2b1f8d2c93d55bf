// libelf, set up once for the process, and an ELF handle ended by its owner.
#pragma once

#include <libelf.h>

#include <memory>

namespace waypost::elf {

struct ElfEnd {
    void operator()(Elf *e) const { elf_end(e); }
};
using ElfPtr = std::unique_ptr<Elf, ElfEnd>;

// Whether libelf accepts the version we were built for. elf_version must be called once before
// any other libelf call; the answer is kept.
inline bool libelf_ready()
{
    static const bool ok = elf_version(EV_CURRENT) != EV_NONE;
    return ok;
}

} // namespace waypost::elf
