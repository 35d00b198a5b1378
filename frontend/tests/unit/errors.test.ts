// What a failure says to a person, and where a form shows it: the sentence
// in the console's language from the engine's reason, App Store Connect's
// status, the engine's plain text or its code; the details kept apart; the
// field the engine names.
import { beforeAll, describe, expect, it, vi } from 'vitest'
import { ApiError, NetworkError, UploadCancelled, dispositionName } from '@/lib/api'
import { describeError, detailsText, reasonText } from '@/lib/errors'
import { setLocale } from '@/i18n'

vi.mock('vue-sonner', () => {
  const fn: any = vi.fn()
  for (const k of ['success', 'info', 'warning', 'error', 'dismiss']) fn[k] = vi.fn()
  return { toast: fn }
})

beforeAll(async () => {
  await setLocale('zh-CN')
  await setLocale('en')
})

// An engine reply as the request helper makes it an error.
const refusal = (status: number, body: Record<string, unknown>, request = 'POST /api/account/bundles') =>
  new ApiError(String(body.message ?? body.error ?? ''), status, body, false, request)
const ASC_500 = 'App Store Connect 同步内购失败：asc GET /v1/apps/1/inAppPurchasesV2?limit=200: HTTP 500: {"errors":[{"status":"500","code":"UNEXPECTED_ERROR","title":"An unexpected error occurred.","detail":"The service is down."}]}'

describe('describeError', () => {
  it.each([
    // [what, locale, error, sentence, field]
    ['a refusal with its reason', 'en', refusal(400, { code: 'BAD_REQUEST', message: 'invalid UDID', reason: 'invalid_udid', field: 'udid' }), 'A UDID is 24 or 40 hexadecimal characters.', 'udid'],
    ['the same in Chinese', 'zh-CN', refusal(400, { code: 'BAD_REQUEST', message: 'invalid UDID', reason: 'invalid_udid', field: 'udid' }), 'UDID 须为 24 或 40 位十六进制字符。', 'udid'],
    ['a reason the console does not know falls to the code', 'en', refusal(409, { code: 'CONFLICT', message: 'x 已存在', reason: 'brand_new_reason' }), 'This conflicts with what is already there.', ''],
    ['App Store Connect 500 named in the text', 'zh-CN', refusal(502, { code: 'UPSTREAM_ERROR', message: ASC_500 }), 'App Store Connect 暂时出现故障，请稍后重试。', ''],
    ['App Store Connect 429 with a wait', 'en', refusal(502, { code: 'UPSTREAM_ERROR', message: 'asc GET /v1/builds: HTTP 429: {}', retry_after: 120 }), 'App Store Connect is limiting requests; try again in 2 min.', ''],
    ['App Store Connect 429 without one', 'en', refusal(502, { code: 'UPSTREAM_ERROR', message: 'asc GET /v1/builds: HTTP 429: {}' }), 'App Store Connect is limiting requests; try again in a moment.', ''],
    ['App Store Connect status beside the text', 'en', refusal(502, { code: 'UPSTREAM_ERROR', message: 'failed', apple_status: 401 }), 'App Store Connect did not accept the credentials; check the API key under Accounts.', ''],
    ['a change sent with no word whether it was applied', 'zh-CN', refusal(502, { code: 'UPSTREAM_ERROR', message: 'asc: POST /v1/betaGroups: Empty reply', outcome: 'unknown' }), '修改已发出，但无法确认 App Store Connect 是否已应用；请在那里查看或重试。', ''],
    ['a plain engine text in the language shown', 'en', refusal(404, { code: 'NOT_FOUND', message: 'app not found' }), 'app not found', ''],
    ['an English text in Chinese falls to the code', 'zh-CN', refusal(404, { code: 'NOT_FOUND', message: 'app not found' }), '该项目不存在或已被删除。', ''],
    ['a text with an address falls to the code', 'en', refusal(500, { code: 'INTERNAL_ERROR', message: 'read https://x/y failed' }), 'The engine met an error; try again.', ''],
    ['nothing to go by but the status', 'en', new ApiError('', 418, null, false, 'GET /x'), 'The request failed (HTTP 418).', ''],
    ['no reply at all', 'zh-CN', new NetworkError('GET /api/x', new TypeError('Failed to fetch')), '无法连接到引擎。', ''],
    ["the browser's own words for it", 'en', new TypeError('Failed to fetch'), 'Cannot reach the engine.', ''],
    ['a part of the console not fetched', 'zh-CN', new TypeError('Failed to fetch dynamically imported module: http://127.0.0.1:1/assets/Certs-x.js'), '控制台的这一部分未能加载，请确认引擎正在运行后重试。', ''],
    // Made once the language is set: it words itself when made.
    ['an upload stopped by the user', 'en', () => new UploadCancelled(), 'Upload cancelled', ''],
    ['a thrown text', 'en', 'plain words', 'plain words', ''],
  ] as const)('%s', async (_, locale, error, sentence, field) => {
    await setLocale(locale)
    const view = describeError(typeof error === 'function' ? error() : error)
    expect(view.title).toBe(sentence)
    expect(view.field).toBe(field)
  })

  it('keeps the details apart: status, request, codes, field, App Store Connect and the engine text', async () => {
    await setLocale('en')
    const view = describeError(refusal(502, { code: 'UPSTREAM_ERROR', message: ASC_500 }, 'GET /api/account/apps/1/iaps'))
    expect(Object.fromEntries(view.details)).toEqual({
      Status: '502',
      Request: 'GET /api/account/apps/1/iaps',
      'Error code': 'UPSTREAM_ERROR',
      'App Store Connect': '500 · UNEXPECTED_ERROR · The service is down.',
      'Engine message': ASC_500,
    })
    expect(detailsText(view).split('\n')[0]).toBe('App Store Connect is having trouble; try again later.')
    const withField = describeError(refusal(400, { code: 'BAD_REQUEST', message: 'sku already exists: A', reason: 'sku_taken', field: 'sku' }))
    expect(Object.fromEntries(withField.details)).toMatchObject({ 'Error code': 'BAD_REQUEST · sku_taken', Field: 'sku' })
    const partly = describeError(refusal(502, { code: 'UPSTREAM_ERROR', message: 'add testers: HTTP 409', apple_status: 409, done: ['created beta group 6400000001', 'stored tester 77'] }))
    expect(partly.title).toBe('App Store Connect refused this as it conflicts with what it holds now.')
    expect(Object.fromEntries(partly.details)).toMatchObject({ 'App Store Connect': '409', 'Already done': 'created beta group 6400000001; stored tester 77' })
  })

  it('gives a repeat of a failure the same key, and another failure another', () => {
    const a = describeError(refusal(502, { code: 'UPSTREAM_ERROR', message: ASC_500 }))
    const b = describeError(refusal(502, { code: 'UPSTREAM_ERROR', message: ASC_500 }))
    const c = describeError(refusal(400, { code: 'BAD_REQUEST', message: 'invalid UDID', reason: 'invalid_udid' }))
    expect(a.key).toBe(b.key)
    expect(c.key).not.toBe(a.key)
    expect(describeError(new NetworkError('GET /a')).key).toBe(describeError(new NetworkError('POST /b')).key)
  })
})

describe('dispositionName', () => {
  it.each([
    ['attachment; filename="Quay_1.0_metadata.zip"', 'Quay_1.0_metadata.zip'],
    ['attachment; filename=plain.txt', 'plain.txt'],
    ["attachment; filename*=UTF-8''%E5%85%83%E6%95%B0%E6%8D%AE.zip", '元数据.zip'],
    ['attachment; filename="a.zip"; filename*=UTF-8\'\'b%20c.zip', 'b c.zip'],
    ['attachment; filename="../../etc/passwd"', 'passwd'],
    ['inline', ''],
    [null, ''],
  ])('%j names %j', (header, name) => expect(dispositionName(header)).toBe(name))
})

describe('a reason beside a text of the engine', () => {
  it.each([
    ['a known reason gives the sentence', 'zh-CN', 'invalid_udid', 'invalid UDID', 'UDID 须为 24 或 40 位十六进制字符。'],
    ['an unknown reason keeps the text', 'en', 'some_new_reason', 'odd refusal', 'odd refusal'],
    ['no reason keeps the text', 'en', undefined, 'already registered', 'already registered'],
  ] as const)('%s', async (_, locale, reason, text, want) => {
    await setLocale(locale)
    expect(reasonText(reason, text)).toBe(want)
  })
})
