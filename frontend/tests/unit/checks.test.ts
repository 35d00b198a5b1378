// The console's own checks before sending, the basics kept across a reload,
// and the one guard that asks before unsaved edits are left.
import { describe, expect, it, vi } from 'vitest'
import { createRouter, createMemoryHistory } from 'vue-router'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { bundleIdProblem, dateProblem, emailProblem, lengthProblem, pointsProblem, priceProblem, rangeProblem, skuProblem, tokenProblem, udidProblem, urlProblem } from '@/lib/checks'
import { basicsChanged, basicsFrom, mergeBasics } from '@/pages/versions/editor'
import { hasUnsavedEdits, useLeaveGuard } from '@/lib/checks'
import { answerConfirm, confirmState } from '@/components/ui/confirm'

describe('checks before sending', () => {
  it.each([
    ['2.99', ''], ['0', ''], [' 1 ', ''], ['.5', ''], ['abc', 'price'], ['', 'price'], ['1e2', 'price'], ['2,99', 'price'], ['-1', 'negative'],
  ])('price %j: %j', (v, want) => expect(priceProblem(v)).toBe(want))

  it.each([
    ['2026-12-31', ''], ['2028-02-29', ''], ['2026-13-45', 'date'], ['2026-02-29', 'date'], ['2026-1-5', 'date'], ['', 'date'], ['31/12/2026', 'date'],
  ])('date %j: %j', (v, want) => expect(dateProblem(v)).toBe(want))

  it.each([
    [1, ''], ['100', ''], ['250', 'points'], ['0', 'points'], ['', 'points'], ['7.6', 'points'], ['ten', 'points'],
  ])('points %j: %j', (v, want) => expect(pointsProblem(v)).toBe(want))

  it.each([
    ['ada@example.com', ''], [' ada@example.com ', ''], ['not-an-address', 'email'], ['a@b', 'email'], ['', 'email'],
  ])('email %j: %j', (v, want) => expect(emailProblem(v)).toBe(want))

  it.each([
    ['00008120-0011223344556677', ''], ['000081200011223344556677', ''], ['1A2B3C4D5E6F708192A3B4C5D6E7F8091A2B3C4D', ''],
    ['00008120-00112233445566', 'udid'], ['00008120-001122334455667G', 'udid'], ['', 'udid'],
  ])('udid %j: %j', (v, want) => expect(udidProblem(v)).toBe(want))

  it.each([
    ['ab'.repeat(32), ''], [`<${'ab'.repeat(16)} ${'cd'.repeat(16)}>`, ''], ['not-a-token!', 'token'], ['abc', 'token'], ['', 'token'],
  ])('token %j: %j', (v, want) => expect(tokenProblem(v)).toBe(want))

  it.each([
    ['com.example.app', ''], ['com.example-co.app2', ''], [' com.example.app ', ''], ['not a bundle', 'bundleId'], ['com', 'bundleId'],
    ['com..app', 'bundleId'], ['com.-bad.app', 'bundleId'], ['com.bad-.app', 'bundleId'], ['com.example.app.', 'bundleId'], ['', 'bundleId'], ['com.例子.app', 'bundleId'],
  ])('bundle ID %j: %j', (v, want) => expect(bundleIdProblem(v)).toBe(want))

  it.each([
    ['DEMO001', ''], ['app.sku-1_2', ''], ['bad sku with spaces!!', 'sku'], ['-lead', 'sku'], ['', 'sku'], ['a'.repeat(100), ''], ['a'.repeat(101), 'sku'],
  ])('SKU %j: %j', (v, want) => expect(skuProblem(v)).toBe(want))

  it.each([
    ['https://example.com/privacy', ''], ['http://example.com', ''], ['', ''], ['  ', ''], ['not a url', 'url'], ['example.com', 'url'],
    ['ftp://example.com', 'url'], ['https://localhost', 'url'], ['javascript:alert(1)', 'url'],
  ])('web address %j: %j', (v, want) => expect(urlProblem(v)).toBe(want))

  it.each([
    ['50', 1, 100, ''], [1, 1, 100, ''], ['100', 1, 100, ''], ['150', 1, 100, 'range'], ['0', 1, 100, 'range'], ['7.5', 1, 5, 'range'], ['', 1, 5, 'range'], ['two', 1, 5, 'range'],
  ])('%j within %i to %i: %j', (v, min, max, want) => expect(rangeProblem(v, min, max)).toBe(want))

  it('counts characters as read, an emoji as one', () => {
    expect(lengthProblem('🌊'.repeat(30), 30)).toBe('')
    expect(lengthProblem('🌊'.repeat(31), 30)).toMatch(/31/)
  })
})

describe('basics across a reload', () => {
  it('keeps typed fields, takes what the engine moved, and drops nothing else', () => {
    const base = basicsFrom({ id: 'v', copyright: '© 2025', review_detail: '', build_number: '10' } as any)
    const typed = { ...base, copyright: '© 2026 Harbor', review_detail: 'demo / demo', build_number: '11' }
    expect(basicsChanged(typed, base)).toBe(true)
    const fresh = basicsFrom({ id: 'v', copyright: '© 2025', review_detail: '', build_number: '12' } as any)
    // The attach set the build number: the engine's wins; the texts stay as typed.
    expect(mergeBasics(typed, base, fresh)).toEqual({ ...fresh, copyright: '© 2026 Harbor', review_detail: 'demo / demo' })
    expect(mergeBasics(base, base, fresh)).toEqual(fresh)
  })
})

describe('leave guard', () => {
  it('asks once before a route change while a form holds edits, and a "no" keeps the page', async () => {
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { render: () => null } }, { path: '/b', component: { render: () => null } }] })
    await router.push('/')
    let dirty = true
    const Form = defineComponent({ setup: () => (useLeaveGuard(() => dirty), () => h('div')) })
    const Two = defineComponent({ setup: () => (useLeaveGuard(() => dirty), () => h('div')) })
    const w = mount(defineComponent({ render: () => [h(Form), h(Two)] }), { global: { plugins: [router] } })
    expect(hasUnsavedEdits()).toBe(true)
    const ev = new Event('beforeunload', { cancelable: true })
    window.dispatchEvent(ev)
    expect(ev.defaultPrevented).toBe(true)

    const stay = router.push('/b')
    await vi.waitFor(() => expect(confirmState.open).toBe(true))
    answerConfirm(false)
    await stay
    expect(router.currentRoute.value.path).toBe('/')

    const leave = router.push('/b')
    await vi.waitFor(() => expect(confirmState.open).toBe(true))
    answerConfirm(true)
    await leave
    expect(router.currentRoute.value.path).toBe('/b')

    dirty = false
    const clean = new Event('beforeunload', { cancelable: true })
    window.dispatchEvent(clean)
    expect(clean.defaultPrevented).toBe(false)
    w.unmount()
    expect(hasUnsavedEdits()).toBe(false)
  })
})
