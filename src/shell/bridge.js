// Placeholder until the bridge script is written.
