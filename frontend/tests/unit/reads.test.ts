// A panel's read of what it edits, and where a form shows a refusal: a
// first read that fails is the panel's state (no toast, nothing to save), a
// later one keeps what was read and says so in a toast, a Refresh over
// unsaved edits asks first; an engine refusal lands at the field it names.
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { ApiError } from '@/lib/api'
import { setLocale } from '@/i18n'
import { toast } from './pages/toastMock'

vi.mock('@/components/ui/toast', () => import('./pages/toastMock'))
vi.mock('@/components/ui/leaveGuard', () => ({ confirmDiscard: vi.fn(async () => answer) }))

let answer = false
const { useRead } = await import('@/composables/useRead')
const { useFormErrors } = await import('@/components/ui/formErrors')
const { confirmDiscard } = await import('@/components/ui/leaveGuard')

beforeAll(() => setLocale('en'))
beforeEach(() => {
  vi.clearAllMocks()
  answer = false
})

// A deferred answer, to let reads overlap.
function later<T>() {
  let settle!: (v: T | Error) => void
  const p = new Promise<T>((ok, fail) => (settle = (v) => (v instanceof Error ? fail(v) : ok(v))))
  return { p, settle }
}

describe('useRead', () => {
  it('a first read that fails is the state, without a toast; a later failure keeps what was read and toasts', async () => {
    let shown = ''
    const replies: (string | Error)[] = [new Error('down'), 'stored', new Error('down again')]
    const read = useRead(async () => {
      const r = replies.shift()!
      if (r instanceof Error) throw r
      return r
    }, (v) => (shown = v))
    expect(await read.load()).toBe(false)
    expect([read.ok.value, (read.error.value as Error).message, shown]).toEqual([false, 'down', ''])
    expect(toast.error).not.toHaveBeenCalled()
    expect(await read.load()).toBe(true)
    expect([read.ok.value, read.error.value, shown]).toEqual([true, null, 'stored'])
    expect(await read.load(true)).toBe(false)
    expect([read.ok.value, read.error.value, shown]).toEqual([true, null, 'stored'])
    expect(toast.error).toHaveBeenCalledWith('down again')
  })

  it('lets the read started last win, whichever answers first', async () => {
    const first = later<string>()
    const second = later<string>()
    const queue = [first.p, second.p]
    let shown = ''
    const read = useRead(() => queue.shift()!, (v) => (shown = v))
    const a = read.load()
    const b = read.load()
    second.settle('new')
    await b
    first.settle('old')
    await a
    expect(shown).toBe('new')
    expect(read.loading.value).toBe(false)
  })

  it.each([
    // [edits, answer, asked, read again]
    [false, false, false, true],
    [true, false, true, false],
    [true, true, true, true],
  ])('Refresh with edits %s and the answer %s: asks %s, reads again %s', async (edits, said, asks, reads) => {
    answer = said
    const fetch = vi.fn(async () => 'v')
    const read = useRead(fetch, () => {}, () => edits)
    await read.load()
    fetch.mockClear()
    await read.refresh()
    expect(vi.mocked(confirmDiscard).mock.calls.length > 0).toBe(asks)
    expect(fetch.mock.calls.length > 0).toBe(reads)
    if (reads) expect(fetch).toHaveBeenCalledWith(true)
  })
})

describe('useFormErrors', () => {
  const refusal = (body: Record<string, unknown>) => new ApiError(String(body.message), 400, body, false, 'POST /api/x')
  // Mounted, so the reactive messages are read as a template reads them.
  function withForm<F extends string>(fields: readonly F[] | Record<string, F>) {
    let api!: ReturnType<typeof useFormErrors<F>>
    mount(defineComponent({ setup: () => ((api = useFormErrors<F>(fields)), () => h('div')) }))
    return api
  }

  it.each([
    // [fields the form shows, engine field, the caller's guess, where it lands]
    [['udid', 'name'], 'udid', null, 'udid'],
    [['udid', 'name'], 'udid', 'name', 'udid'],
    [['udid', 'name'], 'token', 'name', 'name'],
    [['udid', 'name'], 'token', null, 'form'],
    [['udid', 'name'], '', null, 'form'],
    [{ identifier: 'bundle' }, 'identifier', null, 'bundle'],
  ] as const)('shown %j, named %j, guessed %j: at %s', async (fields, field, guess, at) => {
    const errors = withForm(fields as any)
    errors.fail(refusal({ code: 'BAD_REQUEST', message: 'invalid UDID', reason: 'invalid_udid', field }), guess as any)
    expect(Object.keys(errors.errors)).toEqual([at])
    expect((errors.errors as any)[at]).toBe('A UDID is 24 or 40 hexadecimal characters.')
    expect(toast.error).toHaveBeenCalledTimes(1)
  })

  it('a check of its own warns at the field; a new failure takes the old message away', () => {
    const errors = withForm(['name', 'sku'] as const)
    errors.warn('This is required.', 'name')
    expect(errors.errors).toEqual({ name: 'This is required.' })
    expect(toast.warning).toHaveBeenCalledWith('This is required.')
    errors.fail(refusal({ code: 'BAD_REQUEST', message: 'sku already exists: A', reason: 'sku_taken', field: 'sku' }))
    expect(errors.errors).toEqual({ sku: 'This SKU is already in use.' })
    errors.drop('sku')
    expect(errors.errors).toEqual({})
  })
})
