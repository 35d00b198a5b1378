// What a failure says to a person: one short sentence in the console's
// language, and the details (status, request, App Store Connect's answer,
// the engine's own text) kept apart for the details view and the clipboard.
//
// The sentence comes, in this order, from the refusal's stable reason, from
// App Store Connect's status when the engine passes it on (or names it in
// its text), from the engine's text itself when it is short, plain and in
// the console's language, and else from the engine's code.
import { i18n } from '@/i18n'
import { ApiError, NetworkError, UploadCancelled } from './api'

export interface ErrorView {
  // The sentence shown in the toast, above a form or in place of a list.
  title: string
  // The request member the refusal is about, when the engine names one.
  field: string
  // Labelled lines for the details view; empty when there is nothing more
  // to say than the sentence.
  details: [string, string][]
  // The same failure gives the same key, so a repeat replaces its toast.
  key: string
  // The engine's own text, or the error's message.
  raw: string
}

const CJK = /[\u3400-\u9fff\uf900-\ufaff\uff01-\uff60]/

// Only the bundle in use is loaded, and both hold the same keys.
function te(key: string): boolean {
  return i18n.global.te(key)
}
function t(key: string, named?: Record<string, unknown>): string {
  return named ? i18n.global.t(key, named) : i18n.global.t(key)
}
const english = () => i18n.global.locale.value === 'en'

// An engine text that reads as a sentence for this user: in the language
// shown, short, and free of addresses and JSON.
function plainText(text: string): boolean {
  if (!text || text.length > 140) return false
  if (/https?:|\/v1\/|[{[]|HTTP \d{3}/.test(text)) return false
  return english() ? !CJK.test(text) : CJK.test(text)
}

// App Store Connect's status: the member the engine writes beside the
// message, else the "HTTP 429" its text carries.
function appleStatusOf(e: ApiError): number {
  const s = Number(e.payload?.apple_status)
  if (Number.isInteger(s) && s >= 100) return s
  if (e.code !== 'UPSTREAM_ERROR' && e.status !== 502) return 0
  const m = /HTTP (\d{3})\b/.exec(e.message)
  return m ? Number(m[1]) : 0
}

// A wait in the user's words: "45 s", "3 min".
function waitText(seconds: number): string {
  if (seconds < 90) return `${Math.max(1, Math.round(seconds))} s`
  return `${Math.round(seconds / 60)} min`
}

function retryAfterOf(e: ApiError): number {
  const v = e.payload?.retry_after
  const n = typeof v === 'number' ? v : typeof v === 'string' ? Number(v) : NaN
  return Number.isFinite(n) && n > 0 ? n : 0
}

function appleSentence(status: number, e: ApiError): string {
  if (status === 429) {
    const wait = retryAfterOf(e)
    return wait ? t('errors.apple.http429', { time: waitText(wait) }) : t('errors.apple.http429NoWait')
  }
  if (status === 401 || status === 403 || status === 404 || status === 409) return t(`errors.apple.http${status}`)
  if (status >= 500) return t('errors.apple.http5xx')
  return t('errors.apple.other')
}

function apiSentence(e: ApiError): string {
  // Sent, and no answer told whether it was applied: that is what the user
  // must know before anything else, since a second try may be needed.
  if (e.payload?.outcome === 'unknown') return t('errors.outcomeUnknown')
  if (e.reason && te(`errors.reason.${e.reason}`)) return t(`errors.reason.${e.reason}`)
  const apple = appleStatusOf(e)
  if (apple) return appleSentence(apple, e)
  if (plainText(e.message)) return e.message
  if (e.code && te(`errors.code.${e.code}`)) return t(`errors.code.${e.code}`)
  return t('errors.failedStatus', { n: e.status })
}

// App Store Connect's answer as the engine's text quotes it: "HTTP 500:
// {"errors":[{"code":…,"detail":…}]}" gives "500 · UNEXPECTED_ERROR · …".
function appleInText(text: string): string {
  const status = /HTTP (\d{3})\b/.exec(text)?.[1] || ''
  let first: { code?: string; title?: string; detail?: string } | undefined
  const at = text.indexOf('{"errors"')
  if (at >= 0) {
    try {
      first = JSON.parse(text.slice(at))?.errors?.[0]
    } catch {
      first = undefined
    }
  }
  return [status, first?.code, first?.detail || first?.title].filter(Boolean).join(' · ')
}

function detailsOf(e: ApiError): [string, string][] {
  const out: [string, string][] = []
  if (e.status) out.push([t('errors.details.status'), String(e.status)])
  if (e.request) out.push([t('errors.details.request'), e.request])
  const code = [e.code, e.reason].filter(Boolean).join(' · ')
  if (code) out.push([t('errors.details.code'), code])
  if (e.field) out.push([t('errors.details.field'), e.field])
  const apple = [e.payload?.apple_status, e.payload?.apple_code].filter((v) => v !== undefined && v !== null && v !== '').join(' · ') || appleInText(e.message)
  if (apple) out.push(['App Store Connect', apple])
  // The steps of a multi-step change that had reached App Store Connect.
  const done = e.payload?.done
  if (Array.isArray(done) && done.length) out.push([t('errors.details.done'), done.map(String).join('; ')])
  if (e.message) out.push([t('errors.details.message'), e.message])
  return out
}

export function describeError(e: unknown): ErrorView {
  if (e instanceof ApiError) {
    const title = apiSentence(e)
    return { title, field: e.field, details: detailsOf(e), key: `${e.status}|${e.reason}|${e.message}`, raw: e.message }
  }
  if (e instanceof NetworkError) {
    const details: [string, string][] = [[t('errors.details.request'), e.request]]
    const cause = (e as { cause?: unknown }).cause
    if (cause instanceof Error && cause.message) details.push([t('errors.details.message'), cause.message])
    return { title: t('errors.network'), field: '', details, key: 'network', raw: e.message }
  }
  if (e instanceof UploadCancelled) return { title: e.message, field: '', details: [], key: 'cancelled', raw: e.message }
  const raw = e instanceof Error ? e.message : typeof e === 'string' ? e : String(e ?? '')
  // The browser's own words for a broken connection.
  if (/^(Failed to fetch|NetworkError when attempting to fetch resource\.|Load failed)$/.test(raw))
    return { title: t('errors.network'), field: '', details: [[t('errors.details.message'), raw]], key: 'network', raw }
  // A part of the console that could not be fetched (its address is in the
  // browser's text).
  if (/dynamically imported module|Importing a module script failed|Failed to load module script/i.test(raw))
    return { title: t('errors.moduleLoad'), field: '', details: [[t('errors.details.message'), raw]], key: `module|${raw}`, raw }
  return { title: raw, field: '', details: [], key: raw, raw }
}

// A reason the engine writes beside a text of its own (a failed row of a
// batch): the console's sentence for it, else the text.
export function reasonText(reason: string | undefined, text: string): string {
  return reason && te(`errors.reason.${reason}`) ? t(`errors.reason.${reason}`) : text
}

// The details as one text, for the clipboard.
export function detailsText(view: ErrorView): string {
  return [view.title, ...view.details.map(([k, v]) => `${k}: ${v}`)].join('\n')
}
