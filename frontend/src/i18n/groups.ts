// The bundle's groups in their one fixed order, shared by both languages.
export const GROUPS = [
  'app', 'nav', 'common', 'login', 'dashboard', 'certs', 'profiles', 'devices', 'bundles', 'apps', 'version',
  'upload', 'push', 'files', 'accounts', 'udid', 'settings', 'states', 'appOps', 'theme', 'usb', 'errors', 'codes',
] as const

export type Group = (typeof GROUPS)[number]

// Joins the page families' groups into one bundle in the fixed order.
export function joinBundle(parts: Record<Group, Record<string, unknown>>): Record<Group, Record<string, unknown>> {
  return Object.fromEntries(GROUPS.map((g) => [g, parts[g]])) as Record<Group, Record<string, unknown>>
}
