// A clean quit on SIGTERM and SIGINT from the first line of main on: the signal is only
// noted, and once the event loop runs it closes the main window.
#pragma once

// From now on SIGTERM and SIGINT are only noted (TerminationRequested), never fatal.
// Needs no application object: call it first thing in main. Once is enough.
void CatchTerminationSignals();
// True once SIGTERM or SIGINT has come.
bool TerminationRequested();

// From now on SIGTERM and SIGINT close the main window (its FormClose runs) and so end
// the event loop; a signal that came earlier does so as soon as the loop runs. Call once,
// after QApplication exists.
void QuitOnTerminationSignals();

// For the start-up watchdog (start_up_watchdog.h). The handler, installed with SA_RESTART
// (restartCalls) or without, so that a signal interrupts a blocking call.
void InstallTerminationHandler(bool restartCalls);
// The handler also writes the signal's number to fd, non-blocking (-1: to nothing more).
void WakeOnTerminationSignal(int fd);
// Reads whatever a non-blocking fd holds: the bytes the handler wrote.
void DrainSignalBytes(int fd);
