/* Scenarios of the plain-C SKF client over devices, access control, applications, files and containers. Each
 * answers 0 when every check held, else the line of the first failed check (client->error tells more). */
#ifndef TALV_TESTS_SKF_C_SCENARIOS_H
#define TALV_TESTS_SKF_C_SCENARIOS_H

#include "tests/slot/skf/skf_c_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the test's emulated tokens hold. */
typedef struct SkfTokenFacts {
  const char *label;
  const char *userPin;
  const char *adminPin;
} SkfTokenFacts;

/* One token: enumerate, plug, connect, DEVINFO, PINs with their retry counts, a new application with a file
 * written and read back and a container, then the pull that turns the old handles into device-removed. */
int skf_scenario_one_token(SkfClient *client, const SkfBus *bus, const SkfTokenFacts *facts);
/* Two tokens at once: both listed and connected, PINs on each, pulling one leaves the other working. */
int skf_scenario_two_tokens(SkfClient *client, const SkfBus *bus, const SkfTokenFacts *facts);

#ifdef __cplusplus
}
#endif

#endif
