/* Neravel engine: the C interface of libneravel.so.
 *
 * Texts are NUL-terminated UTF-8; NULL reads as the empty text and inputs are copied at entry.
 * Every returned text is a new heap string that the caller releases with NVFree.
 * Handles are never 0 and never reused; 0 is the failure result. */
#ifndef NERAVEL_H
#define NERAVEL_H

#include <stdint.h>

#if defined(NERAVEL_BUILDING)
#define NV_API __attribute__((visibility("default")))
#else
#define NV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Server eligibility for automatic selection: 1 or 0. */
NV_API int32_t NVAutoEligible(const char *id, const char *name);
NV_API int32_t NVAutoAllowed(const char *id, const char *name, const char *launch);

/* Automatic selection race. */
NV_API uint64_t NVBeginSelection(uint32_t interfaceIndex, int32_t timeoutMs, const char *candidates);
NV_API char *NVNextSelection(uint64_t selection);
NV_API void NVEndSelection(uint64_t selection);

/* Profile preparation: a launch request, or {"error": word}; never NULL. */
NV_API char *NVPrepare(const char *profile, const char *trustPEM, const char *dialAddress, const char *dns);
NV_API char *NVUpgradeManaged(const char *launch);

/* Releases any text returned by an NV function; NULL does nothing. */
NV_API void NVFree(void *text);

/* Engines. */
NV_API uint64_t NVStart(const char *launch, uint32_t interfaceIndex, const char *stateDir);
NV_API uint64_t NVStartAutomatic(const char *launch, uint32_t interfaceIndex, const char *stateDir,
                          const char *serverID, const char *serverName, int32_t windowMs);
NV_API void NVPath(uint64_t engine, uint32_t interfaceIndex);
NV_API void NVCheckPath(uint64_t engine);
/* 1 queued; 0 not taken (bad packet or full queue); -1 unknown or stopped engine. */
NV_API int32_t NVInput(uint64_t engine, const void *packet, int32_t length);
/* The packet length, or -1 for an unknown or stopped engine or an unusable buffer. */
NV_API int32_t NVRead(uint64_t engine, void *buffer, int32_t capacity);
NV_API char *NVEvents(uint64_t engine);
NV_API void NVStop(uint64_t engine);
NV_API char *NVFinish(uint64_t engine);

/* Enrollment fetch. */
NV_API uint64_t NVBeginEnrollment(void);
NV_API int32_t NVFetchEnrollment(uint64_t request, const char *url, const char *trustPEM, const char *token,
                          int64_t *retryAfter, char **body);
NV_API void NVEndEnrollment(uint64_t request);

#ifdef __cplusplus
}
#endif

#endif
