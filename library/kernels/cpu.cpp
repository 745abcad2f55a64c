/*
 * Records once, during static initialisation, which vector instruction sets are available, asking
 * the processor or reading the compiler's target macros.
 */
#include "vector.hpp"

namespace velmori::kernels {

namespace {

Cpu detectCpu() {
  Cpu c;
#if VELMORI_RUNTIME_DISPATCH
  __builtin_cpu_init();
  c.avx2 = __builtin_cpu_supports("avx2");
  c.fma = __builtin_cpu_supports("fma");
  // AVX-512F without FMA does not count, so wide implies fma here.
  c.wide = __builtin_cpu_supports("avx512f") && c.fma;
#else
#if defined(__AVX2__)
  c.avx2 = true;
#endif
#if defined(__FMA__)
  c.fma = true;
#endif
  c.wide = VELMORI_HAS_WIDE != 0;
#endif
  return c;
}

}  // namespace

const Cpu kProcessor = detectCpu();

}  // namespace velmori::kernels
