#pragma once

// Lets the network layer's waits and timers run on the Qt event loop: the
// idle hook processes the window's events while a POP3 or DNS exchange
// waits, and keep-alive timers become QTimers.

namespace qm {

// Installs both hooks; call once the QApplication exists.
void InstallQtEventHooks();
// Removes them again (before the QApplication goes away).
void RemoveQtEventHooks();

}  // namespace qm
