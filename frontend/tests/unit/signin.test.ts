import { describe, expect, it } from 'vitest'
import {
  DEMO_APPLE_ID,
  accountInitials,
  applyDemoAddress,
  applyKeyFill,
  newSignInForm,
  readKeyText,
  redirectTarget,
  signInBody,
  twoFactorBody,
  validateSignIn,
  type SignInForm,
} from '@/pages/login/signInForm'
import { parseAdvanced } from '@/pages/settings/advanced'

// A form with something typed on every tab.
function filled(method: SignInForm['method']): SignInForm {
  return {
    ...newSignInForm('dev@example.com'),
    method,
    app_specific: 'secret-password',
    key_id: 'ABC123DEFG',
    issuer_id: 'issuer-1',
    team_id: 'TEAM1',
    p8: '-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----',
    api_key_json: '',
    portal_cookies: 'myacinfo=abc',
    display_name: 'Dev',
  }
}

describe('sign-in body', () => {
  it.each([
    ['app', ['apple_id', 'app_specific', 'display_name', 'mode', 'password', 'remember']],
    ['web', ['apple_id', 'display_name', 'mode', 'portal_cookies', 'remember']],
    ['apikey', ['api_key_json', 'display_name', 'issuer_id', 'key_id', 'mode', 'p8', 'remember', 'team_id']],
    ['free', ['app_specific', 'apple_id', 'display_name', 'mode', 'password', 'portal_cookies', 'remember']],
  ] as const)('%s sends only its own members', (method, keys) => {
    const body = signInBody(filled(method))
    expect(Object.keys(body).sort()).toEqual([...keys].sort())
    expect(body.mode).toBe(method)
  })

  it('never carries the Apple ID password with a key or cookie sign-in', () => {
    for (const m of ['apikey', 'web'] as const) {
      const text = JSON.stringify(signInBody(filled(m)))
      expect(text).not.toContain('secret-password')
    }
    expect(signInBody(filled('apikey'), { api_key_file: 'AuthKey_X.p8' }).api_key_file).toBe('AuthKey_X.p8')
    // The key file name belongs to the key method only.
    expect(signInBody(filled('app'), { api_key_file: 'x' })).not.toHaveProperty('api_key_file')
  })

  it('the password goes out as both password and app_specific', () => {
    const body = signInBody(filled('app'))
    expect(body.password).toBe('secret-password')
    expect(body.app_specific).toBe('secret-password')
  })

  it('two-factor completion sends the cookie only for cookie methods', () => {
    expect(twoFactorBody(filled('app'), 's1', '123456')).toEqual({
      session_id: 's1',
      code: '123456',
      apple_id: 'dev@example.com',
      mode: 'app',
      display_name: 'Dev',
    })
    expect(twoFactorBody(filled('web'), 's1', '1').portal_cookies).toBe('myacinfo=abc')
  })
})

describe('checks before sending', () => {
  const form = (m: SignInForm['method'], patch: Partial<SignInForm>) => ({ ...filled(m), ...patch })
  it.each([
    ['app', { app_specific: '' }, false, 'login.needAppCreds'],
    ['app', { apple_id: '' }, false, 'login.needAppCreds'],
    ['app', {}, false, null],
    ['web', { apple_id: 'dev@example.com', portal_cookies: '  ' }, false, 'login.needWebCookie'],
    ['web', { apple_id: '  ', portal_cookies: 'myacinfo=1' }, false, 'login.needWebAppleId'],
    ['apikey', { p8: ' ', api_key_json: '' }, false, 'login.needP8'],
    ['apikey', { key_id: '' }, false, 'login.needKeyAndIssuer'],
    ['apikey', { key_id: '', issuer_id: '', p8: '{"key_id":"K"}' }, false, null],
    ['apikey', { key_id: '', p8: '', api_key_json: '  {"key_id":"K"}' }, false, null],
    ['free', { apple_id: ' ' }, false, 'login.needFreeId'],
    ['free', { app_specific: '', portal_cookies: '' }, true, 'login.needFreeCreds'],
    ['free', { app_specific: '', portal_cookies: 'c=1' }, true, null],
    ['free', { app_specific: '', portal_cookies: '' }, false, null],
  ] as const)('%s %j (live %s) → %s', (m, patch, live, want) => {
    expect(validateSignIn(form(m, patch as Partial<SignInForm>), live)).toBe(want)
  })
})

describe('key files', () => {
  it('an AuthKey JSON fills key, issuer, team and the private key', () => {
    const text = JSON.stringify({ keyId: 'K1', issuerId: 'I1', teamId: 'T1', private_key: 'PEM' })
    const fill = readKeyText('key.json', '  ' + text + '\n')
    expect(fill).toEqual({ json: text, p8: 'PEM', key_id: 'K1', issuer_id: 'I1', team_id: 'T1' })
    const form = newSignInForm()
    applyKeyFill(form, fill, 'api_key_json')
    expect([form.key_id, form.issuer_id, form.team_id, form.p8, form.api_key_json]).toEqual(['K1', 'I1', 'T1', 'PEM', text])
  })

  it('snake_case members win and "key" comes before "p8"', () => {
    const fill = readKeyText('x.txt', '{"key_id":"a","keyId":"b","p8":"P","key":"K"}')
    expect(fill.key_id).toBe('a')
    expect(fill.p8).toBe('K')
  })

  it('a .p8 file is only the private key and clears the JSON', () => {
    const form = { ...filled('apikey'), api_key_json: '{"old":1}' }
    applyKeyFill(form, readKeyText('AuthKey_X.p8', '-----BEGIN PRIVATE KEY-----\nabc\n'), 'api_key_json')
    expect(form.api_key_json).toBe('')
    expect(form.p8).toBe('-----BEGIN PRIVATE KEY-----\nabc')
    expect(form.key_id).toBe('ABC123DEFG')
  })

  it('a broken JSON file keeps its text as the key', () => {
    const fill = readKeyText('AuthKey.JSON', '{not json')
    expect(fill).toEqual({ json: '{not json', p8: '{not json' })
  })
})

describe('page helpers', () => {
  it('the demo address leaves in live mode and returns only to an empty field', () => {
    const f = { apple_id: DEMO_APPLE_ID }
    applyDemoAddress(f, false)
    expect(f.apple_id).toBe('')
    applyDemoAddress(f, true)
    expect(f.apple_id).toBe(DEMO_APPLE_ID)
    const typed = { apple_id: 'me@example.org' }
    applyDemoAddress(typed, true)
    expect(typed.apple_id).toBe('me@example.org')
  })

  it.each([
    ['/certs', '/certs'],
    [['/apps/1'], '/apps/1'],
    [undefined, '/'],
    ['https://elsewhere.example/', '/'],
    ['//elsewhere.example', '/'],
  ])('redirect %j → %s', (q, want) => expect(redirectTarget(q)).toBe(want))

  it('initials fall back from the display name to the key ID', () => {
    expect(accountInitials({ display_name: 'demo dev' })).toBe('DE')
    expect(accountInitials({ key_id: 'k9xyz' })).toBe('K9')
    expect(accountInitials({})).toBe('?')
  })

  it('advanced JSON: empty is {}, bad text gives the parser message', () => {
    expect(parseAdvanced('  ')).toEqual({ ok: true, value: {} })
    expect(parseAdvanced('{"a":1}')).toEqual({ ok: true, value: { a: 1 } })
    const bad = parseAdvanced('{"a":')
    expect(bad.ok).toBe(false)
    if (!bad.ok) expect(bad.error).toMatch(/JSON/)
  })
})
