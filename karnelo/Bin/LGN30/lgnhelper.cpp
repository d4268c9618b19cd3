/*
 * Wraps a pthread mutex with default attributes, raising failures to create or lock it as
 * CLgnException, and shares one process-wide instance through two free functions. The thread that
 * enters must also leave, and must not enter twice.
 */
#include "karnelo/Bin/LGN30/lgnhelper.h"

namespace LGN {

CCriticalSection::CCriticalSection() {
  int error = pthread_mutex_init(&m_mutex, nullptr);
  if (error != 0) ThrowLgnException(static_cast<Tokra::u32>(error) | 0x80000000u);
}

CCriticalSection::~CCriticalSection() { pthread_mutex_destroy(&m_mutex); }

void CCriticalSection::Enter() {
  int error = pthread_mutex_lock(&m_mutex);
  if (error != 0) ThrowLgnException(static_cast<Tokra::u32>(error) | 0x80000000u);
}

void CCriticalSection::Leave() { pthread_mutex_unlock(&m_mutex); }

CCriticalSection g_csTheadSafe;

void LgnTheadSafe_Enter() { g_csTheadSafe.Enter(); }
void LgnTheadSafe_Leave() { g_csTheadSafe.Leave(); }

}  // namespace LGN
