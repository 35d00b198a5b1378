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
