import { describe, expect, it } from 'vitest';
import {
  createdTitle, eventText, schemeText, serviceLabel, settingsFrom, typesMessage, urlMessage, webhookError, withWebhook,
  withoutErrorPrefix,
} from '../../src/logic/alerts';

describe('alerts', () => {
  it.each([[1, 'connected'], [2, 'disconnected'], [0, 'disconnected'], [undefined, 'disconnected']])('event %j is %s', (e, t) =>
    expect(eventText(e)).toBe(t));
  it('creation time in local time, two digits each', () => {
    const d = new Date(2026, 0, 5, 7, 8, 9);
    expect(createdTitle(d.toISOString())).toBe('26-01-05 07:08:09');
    expect(createdTitle('not a time')).toBe('');
    expect(createdTitle(undefined)).toBe('');
  });
});

describe('webhooks', () => {
  it.each([
    ['ftp://hooks.example.com/x', 'Client', urlMessage],
    ['httpx://hooks.example.com/x', 'Client', urlMessage],
    ['hooks.example.com', 'Client', urlMessage],
    ['', 'Client', urlMessage],
    ['  https://hooks.example.com/x  ', 'Client', ''],
    ['http://10.0.0.5:8080/hook', 'Edge', ''],
    ['https://hooks.example.com/x', '   ', typesMessage],
  ])('%j with types %j', (url, types, msg) => expect(webhookError(url, types)).toBe(msg));

  const three = [
    { URL: 'https://a', Types: 'Client', APIKey: '' },
    { URL: 'https://b', Types: 'Edge', APIKey: 'k' },
    { URL: 'https://c', Types: 'Client', APIKey: '' },
  ];
  it('editing the second of three replaces exactly it, trimmed', () => {
    expect(withWebhook(three, 1, { URL: ' https://b2 ', Types: ' Client, Edge ', APIKey: ' k2 ' })).toEqual([
      three[0], { URL: 'https://b2', Types: 'Client, Edge', APIKey: 'k2' }, three[2]]);
    expect(three[1].URL).toBe('https://b');
  });
  it('a new entry goes last', () =>
    expect(withWebhook(three, null, { URL: 'https://d', Types: 'Edge', APIKey: '' }).map((w) => w.URL))
      .toEqual(['https://a', 'https://b', 'https://c', 'https://d']));
  it('missing settings read as off with no webhooks', () => {
    expect(settingsFrom({})).toEqual({ Enabled: false, Webhooks: [] });
    expect(settingsFrom({ Alerts: { Enabled: true, Webhooks: [{ URL: 'https://a', Types: 'Client' }] } }))
      .toEqual({ Enabled: true, Webhooks: [{ URL: 'https://a', Types: 'Client', APIKey: '' }] });
  });
});

describe('default apps', () => {
  it.each([
    ['http', 'Web pages', 'http(s)://'], ['ftp', 'FTP file transfer', 'ftp://'], ['rtsp', 'Camera streams', 'rtsp://'],
    ['sftp', 'SFTP file transfer', 'sftp://'], ['vnc', 'VNC remote screen', 'vnc://'], ['smb', 'smb', 'smb://'],
  ])('%s is %j, %j', (s, label, text) => expect([serviceLabel(s), schemeText(s)]).toEqual([label, text]));
  it('drops a leading "Error: "', () => expect(withoutErrorPrefix('Error: x.exe is not a program (.exe)')).toBe('x.exe is not a program (.exe)'));
});
