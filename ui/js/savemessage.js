// A save with warnings still saved a correct job; only a watcher or the scheduler failed to
// follow it, so it is worded as a saved job with a problem, not as a failed save.
export function saveOutcome(saved, success) {
  const warnings = Array.isArray(saved?.warnings)
    ? saved.warnings.filter((w) => typeof w === "string" && w !== "")
    : [];
  if (warnings.length === 0) return success;
  return {
    title: `${success.title}, with a problem`,
    message: `${success.message} ${warnings.join(" ")}`,
    type: "warning",
  };
}
