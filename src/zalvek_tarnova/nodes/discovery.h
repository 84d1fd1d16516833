#pragma once
// Node discovery: fills the registry from the plug-in directories, once.
namespace tarnova {

// Runs discovery the first time it is called; later calls do nothing.
void initialize_nodes();

}  // namespace tarnova
