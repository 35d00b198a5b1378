import { describe, expect, it } from 'vitest'
import { platformLabel, statusVariant } from '@/pages/apps/apps'

describe('app card labels', () => {
  it.each([
    ['IOS', 'iOS'], ['MAC_OS', 'macOS'], ['TV_OS', 'tvOS'], ['TVOS', 'tvOS'], ['VISION_OS', 'visionOS'],
    ['', 'iOS'], [undefined, 'iOS'], ['WATCH_OS', 'WATCH_OS'],
  ])('platform %s reads %s', (p, want) => {
    expect(platformLabel(p)).toBe(want)
  })

  it.each([
    ['READY_FOR_SALE', 'success'], ['LIVE', 'success'],
    ['WAITING_FOR_REVIEW', 'warning'], ['IN_REVIEW', 'warning'], ['PENDING_DEVELOPER_RELEASE', 'warning'],
    ['DEVELOPER_REJECTED', 'destructive'], ['REJECTED', 'destructive'], ['METADATA_REJECTED', 'destructive'],
    ['MISSING_METADATA', 'destructive'], ['INVALID_BINARY', 'destructive'],
    ['PREPARE_FOR_SUBMISSION', 'secondary'], ['', 'secondary'], [undefined, 'secondary'],
  ])('status %s gets %s', (s, want) => {
    expect(statusVariant(s)).toBe(want)
  })
})

import { versionActions, versionStateVariant } from '@/pages/apps/apps'

describe('version rows', () => {
  it.each([
    ['PREPARE_FOR_SUBMISSION', { submit: true, publish: false, cancelReview: false }, 'info'],
    ['REJECTED', { submit: true, publish: false, cancelReview: false }, 'destructive'],
    ['INVALID_BINARY', { submit: true, publish: false, cancelReview: false }, 'destructive'],
    ['WAITING_FOR_REVIEW', { submit: false, publish: false, cancelReview: true }, 'warning'],
    ['IN_REVIEW', { submit: false, publish: false, cancelReview: true }, 'warning'],
    ['PENDING_DEVELOPER_RELEASE', { submit: false, publish: true, cancelReview: true }, 'warning'],
    ['READY_FOR_SALE', { submit: false, publish: false, cancelReview: false }, 'success'],
    ['LIVE', { submit: false, publish: false, cancelReview: false }, 'info'],
    ['SOMETHING_NEW', { submit: false, publish: false, cancelReview: false }, 'info'],
    [undefined, { submit: false, publish: false, cancelReview: false }, 'info'],
  ])('%s offers %o in the %s colour', (s, actions, variant) => {
    expect(versionActions(s)).toEqual(actions)
    expect(versionStateVariant(s)).toBe(variant)
  })
})
