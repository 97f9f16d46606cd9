#!/usr/bin/env bash
# tsan.sh BUILD JOBS [ctest args...]
# Builds the bus library and its bus, network and INDI tests once more, with ThreadSanitizer
# (the VELNOR_LIBRARY_ONLY tree: no AddressSanitizer), together with the agents' framework, the
# agents and the simulators they drive and one headless test program per agent (agent_tests
# below; Qt as Debian ships it, not instrumented), and runs them in the suite's private network
# namespace (loopback only, see test-isolated.sh). A data race, a lock taken in two orders or a
# mutex misused ends the test that hit it with a report. test.sh runs it with the whole suite.
# Run as root on Debian 12.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"; jobs="$2"; shift 2

# shellcheck source=phases.sh
source "$root/scripts/phases.sh"
trap phases_report EXIT
# shellcheck source=build-env.sh
source "$root/scripts/build-env.sh"

# The agents' test programs of this tree, each with the cases it runs here (a --gtest_filter
# pattern after "="): the framework's (the strand, star detection on the image pool, the agent's
# device, the view of the bus with its lists, mirrors, role devices and write FIFO) and one program
# per agent, a few cases each that cross its threads (bus callbacks, the write FIFO, storage and
# measuring workers, a script's run, a solver's process). ThreadSanitizer makes a case five to
# ten times slower: the whole programs took over half an hour on two cores, these few minutes.
# Left out: the soaks (label soak, minutes each), the panels (widgets) and the programs that drive
# Debian's INDI simulators, which add minutes and no thread of ours that these do not run.
agent_tests=(
    "test_agent_common=Strand*:StarField.FindsEveryStarWithItsPositionAndWidth:StarField.TheSimulatedCamerasFrameGivesItsOwnStars"
    "test_agent_device=AgentDeviceTest.EveryWriteIsAnsweredAcceptedOrRefused:AgentDeviceTest.AClientAttachingDuringRedefinitionsEndsWithTheNewest:AgentDeviceTest.AHandlerOutlivesNoPropertyItRemovesOrReplaces"
    "test_bus_view=BusView*:DeviceRole.ChoosingADeviceConnectsItAndFailureEndsOnNone:Mirror.MirrorsTheChosenCameraForwardsWritesAndDeselectDeletesMirrors:RoleDevices.*"
    "test_imager_agent=ImagerAgentTest.PreviewFramesFollowTheUploadMode:ImagerAgentTest.RequestsAreServedOneAtATimeInOrder:ImagerAgentTest.ChoosingEachDeviceMirrorsItAndLettingGoDeletesTheMirrors"
    "test_guider_agent=GuiderAgent.PreviewPicksAStarCountsFramesAndEndsOkOnAbort"
    "test_mount_agent_lists=MountAgentLists.ChoosingADeviceDefinesItsMirrorsAndNoneDeletesThem:MountAgentLists.UnloadingTheMountMidSlewDeletesItsMirrorsAndListsNone"
    "test_solver_agent=SolverAgentTest.AbortEndsTheSolveAndLeavesNothing"
    "test_scripting_agent=ScriptingAgent.AScriptSetsANumberOnADeviceAndWaitsForItsAnswer:ScriptingAgent.AnEndlessLoopIsStoppedByAbortDeleteAndUnload:ScriptingAgent.AtMostEightScriptsRunAtOnce"
    "test_auxiliary_agent=AuxiliaryAgent.ASwitchThroughTheMirrorReachesTheDeviceAndItsAnswerComesBack:AuxiliaryAgent.AStormOfMixedWritesLeavesMirrorsEqualToTheDevicesAndLeaksNothing"
)
agent_list="$(IFS=';'; echo "${agent_tests[*]}")"
# Sized to the cores, as the rest of the run: the agents' part adds about 6 minutes of building with
# an empty compiler cache and 3 of tests on two cores, which a 2-core run has no room for. It runs
# from 4 cores on; VELNOR_TSAN_AGENTS=1 runs it anywhere, =0 nowhere.
if [ "${VELNOR_TSAN_AGENTS:-$([ "$(nproc)" -ge 4 ] && echo 1 || echo 0)}" != 1 ]; then
    echo "ThreadSanitizer tree: the bus library only on $(nproc) cores (VELNOR_TSAN_AGENTS=1 adds the agents' tests)."
    agent_list=""
fi

phase "configure tsan tree" cmake -S "$root" -B "$build" "${velnor_cmake_args[@]}" -DVELNOR_LIBRARY_ONLY=ON \
    -DVELNOR_TSAN_AGENT_TESTS="$agent_list" -DVELNOR_UNITY_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
phase "build tsan tree" cmake --build "$build" -j "$jobs"

# halt_on_error: the first report ends the test program (or the velnor-host it started), so the
# test fails whatever it then says. indiserver and the INDI drivers are separate processes built
# without ThreadSanitizer; Qt is not built with it either, and tsan.supp excuses what its own
# locks hide from the sanitizer (each entry says why). Nothing of ours is excused.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$root/scripts/tsan.supp}"

# GCC 12's ThreadSanitizer expects the address space of at most 28 bits of mmap randomness; on a
# kernel set to more it stops at once ("unexpected memory mapping"). Such a run goes without
# address randomisation (for this run only; the system setting stays as it is).
norandom=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
    norandom=(setarch "$(uname -m)" -R)
fi

phase "tests (tsan tree)" unshare --net --mount --propagation private "${norandom[@]}" \
    bash "$root/scripts/test-isolated.sh" "$build" "$VELNOR_TEST_JOBS" -LE soak "$@"
