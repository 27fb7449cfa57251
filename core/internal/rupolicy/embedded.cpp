// The routing data files, included into the object by the assembler.
#include "core/internal/rupolicy/policy.hpp"

#ifndef NV_POLICY_DATA_DIR
#error "NV_POLICY_DATA_DIR must name the routing data folder"
#endif

// The symbol marks the first byte of the file and the _end symbol the byte after its last, so
// their difference is the exact size. The zero byte comes after _end and is not counted.
// NV_POLICY_DATA_DIR must be a string literal, because it is joined to its neighbours here.
#define NV_EMBED(sym, file)                                                     \
  __asm__(".section .rodata." #sym ",\"a\",@progbits\n"                         \
          ".globl " #sym "\n.hidden " #sym "\n.balign 16\n" #sym ":\n"          \
          ".incbin \"" NV_POLICY_DATA_DIR "/" file "\"\n"                        \
          ".globl " #sym "_end\n.hidden " #sym "_end\n" #sym "_end:\n"          \
          ".byte 0\n.previous\n");                                              \
  extern "C" const char sym[];                                                  \
  extern "C" const char sym##_end[];

NV_EMBED(nv_policy_manifest, "manifest.json")
NV_EMBED(nv_policy_domains, "domains.txt")
NV_EMBED(nv_policy_ipv4, "ipv4.txt")
NV_EMBED(nv_policy_ipv6, "ipv6.txt")
NV_EMBED(nv_policy_license, "LICENSE")

namespace nv::rupolicy {
namespace {

std::string_view span(const char* begin, const char* end) { return {begin, size_t(end - begin)}; }

}  // namespace

// The initialisers must keep the field order of Sources. The views point at read-only data in the
// binary, so they stay valid for the whole run.
const Sources& embedded() {
  static const Sources s{
      span(nv_policy_manifest, nv_policy_manifest_end),
      span(nv_policy_domains, nv_policy_domains_end),
      span(nv_policy_ipv4, nv_policy_ipv4_end),
      span(nv_policy_ipv6, nv_policy_ipv6_end),
  };
  return s;
}

std::string_view licenseText() { return span(nv_policy_license, nv_policy_license_end); }

}  // namespace nv::rupolicy
