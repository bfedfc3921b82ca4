// A screen offers a platform's control only where the platform is positively identified;
// anything unrecognised is neither.
function userAgent(given) {
  if (typeof given === "string") return given;
  return globalThis.navigator?.userAgent ?? "";
}

export function isWindows(ua) {
  return userAgent(ua).includes("Windows NT");
}

export function isLinux(ua) {
  const text = userAgent(ua);
  return text.includes("Linux") && !text.includes("Android");
}
