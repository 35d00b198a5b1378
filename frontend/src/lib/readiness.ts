// The release readiness checks in the console's language: the engine names
// each check by a stable key beside its English title and hint.

type Translate = (key: string) => string
type Exists = (key: string) => boolean
interface Check {
  key?: string
  ok?: boolean
  title?: string
  hint?: string
}

export function checkTitle(t: Translate, te: Exists, c: Check): string {
  const key = `codes.readiness.${c.key}`
  return c.key && te(key) ? t(key) : c.title || c.key || ''
}

export function checkHint(t: Translate, te: Exists, c: Check): string {
  const key = `codes.readinessHints.${c.key}`
  return c.key && te(key) ? t(key) : c.hint || ''
}

// Submitting for review is offered once every check has passed.
export function readyToSubmit(r: { score?: number; checks?: readonly Check[] | null } | null | undefined): boolean {
  if (!r) return false
  const checks = r.checks || []
  return checks.length > 0 ? checks.every((c) => c.ok) : (r.score ?? 0) >= 100
}
