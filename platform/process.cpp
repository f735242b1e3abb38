/*
 * process.cpp - protection of the secrets a process holds: its password
 * must not end up in a core file or be read by a debugger attached later.
 */
#include "platform.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>

extern "C" int ProcessKeepSecrets(void)
{
   // Not dumpable: no core file, and /proc/<pid>/mem and ptrace are closed
   // to other processes of the same user.  A core limit of 0 keeps a core
   // away as well where a process is made dumpable again behind our back.
   struct rlimit limit = { 0, 0 };
   int bOk = setrlimit(RLIMIT_CORE, &limit) == 0;
   return (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) && bOk;
}

extern "C" void WipeSecret(void *pData, size_t nSize)
{
   if (pData != NULL && nSize > 0)
      explicit_bzero(pData, nSize);
}

namespace {

/* What is wiped below the caller's frame: more than a client library's
   connect uses. */
const size_t kStackWipe = 256 * 1024;

/* The allocator keeps up to this many released small blocks per size, for
   sizes up to this many bytes, and hands them out again first. */
const int kCachedBlocks = 16;
const size_t kCachedSizeLimit = 1024;

__attribute__((noinline)) void WipeStackBelow(void)
{
   char buffer[kStackWipe];
   explicit_bzero(buffer, sizeof(buffer));
   __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

/* Takes the small released blocks out of the allocator's caches, wipes
   them, and gives them back. */
void WipeCachedBlocks(void)
{
   for (size_t nSize = 8; nSize <= kCachedSizeLimit; nSize += 16)
   {
      void *blocks[kCachedBlocks];
      int n = 0;
      for (; n < kCachedBlocks; n++)
      {
         blocks[n] = malloc(nSize);
         if (blocks[n] == NULL)
            break;
         explicit_bzero(blocks[n], malloc_usable_size(blocks[n]));
      }
      while (n > 0)
         free(blocks[--n]);
   }
}

}  // namespace

extern "C" void BeginSecretWork(void)
{
   // Every block released from now on is overwritten (except those that
   // go into the per-thread cache; EndSecretWork wipes them).
   mallopt(M_PERTURB, 0xA5);
}

extern "C" void EndSecretWork(void)
{
   WipeCachedBlocks();
   mallopt(M_PERTURB, 0);
   WipeStackBelow();
}
