// The sign-in form shared by the Login page and the Accounts page's
// add-account dialog: its members, the key-file reading, the checks before
// sending and the body of each method.
export type SignInMethod = 'app' | 'web' | 'apikey' | 'free'

export const METHODS: SignInMethod[] = ['app', 'web', 'apikey', 'free']

// What demo mode offers in the Apple ID field; live mode never keeps it.
export const DEMO_APPLE_ID = 'demo@example.com'

export interface SignInForm {
  method: SignInMethod
  apple_id: string
  app_specific: string
  key_id: string
  issuer_id: string
  team_id: string
  p8: string
  api_key_json: string
  portal_cookies: string
  display_name: string
  remember: boolean
}

export function newSignInForm(appleId = DEMO_APPLE_ID): SignInForm {
  return {
    method: 'app',
    apple_id: appleId,
    app_specific: '',
    key_id: '',
    issuer_id: '',
    team_id: '',
    p8: '',
    api_key_json: '',
    portal_cookies: '',
    display_name: '',
    remember: true,
  }
}

// Live mode clears the demo address; demo mode puts it back into an empty
// field.
export function applyDemoAddress(form: { apple_id: string }, demo: boolean): void {
  if (!demo && form.apple_id === DEMO_APPLE_ID) form.apple_id = ''
  else if (demo && form.apple_id === '') form.apple_id = DEMO_APPLE_ID
}

export function methodLabel(mode: string | undefined, freeText: string): string {
  switch (mode) {
    case 'app':
      return 'Apple ID'
    case 'web':
      return 'Apple ID (Web)'
    case 'apikey':
      return 'App Store Connect API Key'
    case 'free':
      return freeText
    default:
      return mode || ''
  }
}

// Two letters of the first name the account has, upper-cased.
export function accountInitials(a: { display_name?: string; apple_id?: string; key_id?: string }): string {
  const name = a.display_name || a.apple_id || a.key_id || '?'
  return name.slice(0, 2).toUpperCase()
}

export function accountName(a: { display_name?: string; apple_id?: string; key_id?: string }): string {
  return a.display_name || a.apple_id || a.key_id || ''
}

// The key members a key file fills: an AuthKey JSON document (or any text
// starting with "{", or a file named .json) keeps its text as the JSON and
// takes its key, issuer and team; anything else is the PEM private key.
export interface KeyFileFill {
  json: string
  p8: string
  key_id?: string
  issuer_id?: string
  team_id?: string
}

export function readKeyText(fileName: string, raw: string): KeyFileFill {
  const text = raw.trim()
  if (!(text.startsWith('{') || fileName.toLowerCase().endsWith('.json'))) return { json: '', p8: text }
  const out: KeyFileFill = { json: text, p8: text }
  try {
    const doc = JSON.parse(text)
    const str = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? undefined : String(v))
    const pick = (...keys: string[]) => {
      for (const k of keys) if (doc && typeof doc === 'object' && k in doc) return str(doc[k])
      return undefined
    }
    const keyId = pick('key_id', 'keyId')
    const issuer = pick('issuer_id', 'issuerId')
    const team = pick('team_id', 'teamId')
    if (keyId !== undefined) out.key_id = keyId
    if (issuer !== undefined) out.issuer_id = issuer
    if (team !== undefined) out.team_id = team
    out.p8 = pick('key') ?? pick('private_key') ?? pick('p8') ?? text
  } catch {
    out.p8 = text
  }
  return out
}

// Applies a key file to a form; jsonMember names where the JSON text goes
// ("api_key_json" on the sign-in form, "json" on the import dialog).
export function applyKeyFill<T extends Record<string, any>>(form: T, fill: KeyFileFill, jsonMember: keyof T): void {
  ;(form as any)[jsonMember] = fill.json
  ;(form as any).p8 = fill.p8
  if (fill.key_id !== undefined) (form as any).key_id = fill.key_id
  if (fill.issuer_id !== undefined) (form as any).issuer_id = fill.issuer_id
  if (fill.team_id !== undefined) (form as any).team_id = fill.team_id
}

const blank = (s: string | undefined) => !s || s.trim() === ''

// The message key of the first check that fails, or null: nothing is sent
// while one fails.
export function validateSignIn(form: SignInForm, live: boolean): string | null {
  switch (form.method) {
    case 'app':
      if (form.apple_id === '' || form.app_specific === '') return 'login.needAppCreds'
      return null
    case 'web':
      // The engine needs the Apple ID to finish a web session's two-factor step.
      if (blank(form.apple_id)) return 'login.needWebAppleId'
      if (blank(form.portal_cookies)) return 'login.needWebCookie'
      return null
    case 'apikey': {
      if (blank(form.p8) && blank(form.api_key_json)) return 'login.needP8'
      const text = form.api_key_json.trim() || form.p8.trim()
      if (!text.startsWith('{') && (form.key_id === '' || form.issuer_id === '')) return 'login.needKeyAndIssuer'
      return null
    }
    case 'free':
      if (blank(form.apple_id)) return 'login.needFreeId'
      if (live && blank(form.app_specific) && blank(form.portal_cookies)) return 'login.needFreeCreds'
      return null
  }
  return null
}

// The body of POST /api/login: only the members of the chosen method, so a
// password typed on the Apple ID tab never travels with an API-key or
// cookie sign-in.
export function signInBody(form: SignInForm, extra: Record<string, unknown> = {}): Record<string, unknown> {
  const body: Record<string, unknown> = { mode: form.method }
  switch (form.method) {
    case 'app':
      Object.assign(body, { apple_id: form.apple_id, password: form.app_specific, app_specific: form.app_specific })
      break
    case 'web':
      Object.assign(body, { apple_id: form.apple_id, portal_cookies: form.portal_cookies })
      break
    case 'apikey':
      Object.assign(body, {
        key_id: form.key_id,
        issuer_id: form.issuer_id,
        team_id: form.team_id,
        p8: form.p8,
        api_key_json: form.api_key_json,
        ...extra,
      })
      break
    case 'free':
      Object.assign(body, {
        apple_id: form.apple_id,
        password: form.app_specific,
        app_specific: form.app_specific,
        portal_cookies: form.portal_cookies,
      })
      break
  }
  body.display_name = form.display_name
  body.remember = form.remember
  return body
}

// The body of POST /api/2fa/submit.
export function twoFactorBody(form: SignInForm, sessionId: string, code: string): Record<string, unknown> {
  const body: Record<string, unknown> = {
    session_id: sessionId,
    code,
    apple_id: form.apple_id,
    mode: form.method,
    display_name: form.display_name,
  }
  if (form.method === 'web' || form.method === 'free') body.portal_cookies = form.portal_cookies
  return body
}

// Where a sign-in returns to: the query's redirect when it is a path of the
// console, else the overview.
export function redirectTarget(q: unknown): string {
  const v = Array.isArray(q) ? q[0] : q
  return typeof v === 'string' && v.startsWith('/') && !v.startsWith('//') ? v : '/'
}
