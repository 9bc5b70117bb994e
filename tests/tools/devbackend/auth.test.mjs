// The Auth service as the stand-in speaks it: shapes, statuses and texts of the real service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  call, signInPage, post, sql, seedAccount, newestCode, signIn, claimsOf, forgeToken, pkcePair, sleep, url, demo,
} from './stack.mjs';

test('the gateway wants the publishable key except on open routes', async () => {
  const missing = await post('/auth/v1/otp', { email: demo.email }, { apikey: null });
  assert.equal(missing.status, 401);
  assert.deepEqual(missing.json, { message: 'No API key found in request', hint: 'No `apikey` request header or url param was found.' });
  const wrong = await post('/auth/v1/otp', { email: demo.email }, { apikey: 'sb_publishable_wrong' });
  assert.equal(wrong.status, 401);
  assert.deepEqual(wrong.json, { message: 'Invalid API key', hint: 'Double check your Supabase `anon` or `service_role` API key.' });
  assert.equal((await call('GET', '/auth/v1/health', { apikey: null })).status, 200);
  assert.equal((await post('/auth/v1/verify', { type: 'email', email: demo.email, token: '000000' }, { apikey: null })).status, 403);
});

test('an e-mail code for an unknown address is refused in both error shapes and creates nobody', async () => {
  const email = `nobody-${process.pid}@pelto.test`;
  const legacy = await post('/auth/v1/otp', { email, create_user: false });
  assert.equal(legacy.status, 422);
  assert.deepEqual(legacy.json, { code: 422, error_code: 'otp_disabled', msg: 'Signups not allowed for otp' });
  assert.equal(legacy.headers.get('x-sb-error-code'), 'otp_disabled');
  const current = await post('/auth/v1/otp', { email, create_user: false }, { version: '2024-01-01' });
  assert.equal(current.status, 422);
  assert.deepEqual(current.json, { code: 'otp_disabled', message: 'Signups not allowed for otp' });
  assert.equal(current.headers.get('x-supabase-api-version'), '2024-01-01');
  assert.equal(sql("select count(*) from auth.users where email = :'p1'", email)[0][0], '0');
  assert.equal(newestCode(email), null);
});

test('an e-mail code is mailed, limited to one a while, replaced by the next, and used once', async () => {
  const account = seedAccount();
  // Before the first code is asked for: the server notes its time after this, so a new code can come no earlier
  // than the interval after this moment, however slowly this machine runs.
  const firstAsked = Date.now();
  assert.equal((await post('/auth/v1/otp', { email: account.email, create_user: false })).status, 200);
  const first = newestCode(account.email);
  assert.match(first.code, /^\d{6}$/);
  assert.equal(first.subject, 'PELTOの確認コード');

  const again = await post('/auth/v1/otp', { email: account.email, create_user: false });
  assert.equal(again.status, 429);
  assert.equal(again.json.error_code, 'over_email_send_rate_limit');
  assert.match(again.json.msg, /^For security purposes, you can only request this after \d+ seconds\.$/);

  // The stack under test allows a new code 2 s after the last, by the server's clock: asked again until it
  // gives one, it must have taken that long since the first was asked for.
  let resent;
  do {
    resent = await post('/auth/v1/otp', { email: account.email, create_user: false });
  } while (resent.status === 429 && Date.now() - firstAsked < 20000 && (await sleep(100), true));
  assert.equal(resent.status, 200);
  assert.ok(Date.now() - firstAsked >= 1990, `a new code ${Date.now() - firstAsked} ms after the first was asked for`);
  const second = newestCode(account.email);
  const verify = (token) => post('/auth/v1/verify', { type: 'email', email: account.email, token }, { version: '2024-01-01' });
  if (first.code !== second.code) {
    const stale = await verify(first.code);
    assert.equal(stale.status, 403);
    assert.deepEqual(stale.json, { code: 'otp_expired', message: 'Token has expired or is invalid' });
  }
  const wrong = await verify(second.code === '000000' ? '000001' : '000000');
  assert.equal(wrong.status, 403);
  const session = await verify(second.code);
  assert.equal(session.status, 200);
  assert.equal(session.json.user.email, account.email);
  assert.deepEqual(claimsOf(session.json.access_token).amr.map((entry) => entry.method), ['otp']);
  assert.equal((await verify(second.code)).status, 403);
});

test('verification checks its request before any code', async () => {
  const cases = [
    [{ email: demo.email, token: '123456' }, 400, 'Verify requires a verification type'],
    [{ type: 'email', email: demo.email }, 400, 'Verify requires either a token or a token hash'],
    [{ type: 'email', token: '123456' }, 400, 'Only an email address or phone number should be provided on verify'],
    [{ type: 'nonsense', email: demo.email, token: '123456' }, 400, 'Unsupported verification type'],
    [{ type: 'email', token_hash: 'abc' }, 403, 'Email link is invalid or has expired'],
    [{ type: 'email', email: 'nobody@pelto.test', token: '123456' }, 403, 'Token has expired or is invalid'],
  ];
  for (const [body, status, message] of cases) {
    const response = await post('/auth/v1/verify', body);
    assert.equal(response.status, status, message);
    assert.equal(response.json.msg, message);
  }
});

test('a password sign-in gives a session with the documented token claims', async () => {
  const account = seedAccount();
  const response = await post('/auth/v1/token?grant_type=password', { email: account.email, password: account.password });
  assert.equal(response.status, 200);
  const session = response.json;
  assert.deepEqual(Object.keys(session), ['access_token', 'token_type', 'expires_in', 'expires_at', 'refresh_token', 'user']);
  assert.equal(session.token_type, 'bearer');
  assert.match(session.refresh_token, /^[a-z0-9]{12}$/);
  const claims = claimsOf(session.access_token);
  assert.equal(claims.sub, account.id);
  assert.equal(claims.email, account.email);
  assert.equal(claims.role, 'authenticated');
  assert.equal(claims.aud, 'authenticated');
  assert.equal(claims.aal, 'aal1');
  assert.equal(claims.exp - claims.iat, session.expires_in);
  assert.equal(claims.exp, session.expires_at);
  assert.deepEqual(claims.amr.map((entry) => entry.method), ['password']);
  assert.ok(sql("select 1 from auth.sessions where id = :'p1'", claims.session_id).length === 1);
  assert.equal(session.user.id, account.id);
  assert.equal((await call('GET', '/auth/v1/user', { token: session.access_token })).json.email, account.email);
});

test('password sign-in refusals', async () => {
  const account = seedAccount();
  const unconfirmed = seedAccount({ confirmed: false });
  const cases = [
    [{ email: account.email, password: 'wrong' }, 'invalid_credentials', 'Invalid login credentials'],
    [{ email: 'nobody@pelto.test', password: 'x' }, 'invalid_credentials', 'Invalid login credentials'],
    [{ email: unconfirmed.email, password: unconfirmed.password }, 'email_not_confirmed', 'Email not confirmed'],
    [{ password: 'x' }, 'validation_failed', 'missing email or phone'],
  ];
  for (const [body, code, message] of cases) {
    const response = await post('/auth/v1/token?grant_type=password', body, { version: '2024-01-01' });
    assert.equal(response.status, 400, message);
    assert.deepEqual(response.json, { code, message });
  }
});

test('refresh tokens rotate; a reused one gets the live token or ends the session', async () => {
  const first = await signIn(seedAccount());
  const refresh = (token) => post('/auth/v1/token?grant_type=refresh_token', { refresh_token: token });
  const second = await refresh(first.refresh_token);
  assert.equal(second.status, 200);
  assert.notEqual(second.json.refresh_token, first.refresh_token);
  assert.equal(claimsOf(second.json.access_token).session_id, claimsOf(first.access_token).session_id);

  // Within the grace period an old token gives the live one again.
  const quick = await refresh(first.refresh_token);
  assert.equal(quick.status, 200);
  assert.equal(quick.json.refresh_token, second.json.refresh_token);

  const third = await refresh(second.json.refresh_token);
  // Real time must pass here: the grace period of a used token (1 s for this stack) is the server's wall clock,
  // and asking with the old token to see it ended would end the session.
  await sleep(1200);
  // The parent of the live token (its answer may have been lost) still gives the live one.
  const parent = await refresh(second.json.refresh_token);
  assert.equal(parent.status, 200);
  assert.equal(parent.json.refresh_token, third.json.refresh_token);
  // An older one, late, means the token leaked: the session ends.
  const late = await refresh(first.refresh_token);
  assert.equal(late.status, 400);
  assert.deepEqual(late.json, { code: 400, error_code: 'refresh_token_already_used', msg: 'Invalid Refresh Token: Already Used' });
  const afterRevoke = await refresh(third.json.refresh_token);
  assert.equal(afterRevoke.json.msg, 'Invalid Refresh Token: Refresh Token Not Found');

  const empty = await refresh('');
  assert.deepEqual(empty.json, { error: 'invalid_request', error_description: 'refresh_token required' });
  assert.equal((await refresh('short')).json.msg, 'Refresh token is not valid');
  const grant = await post('/auth/v1/token?grant_type=magic', {});
  assert.deepEqual([grant.status, grant.json.error_code, grant.json.msg], [400, 'invalid_credentials', 'unsupported_grant_type']);
});

test('a redirect outside the allow-list falls back to the site address', async () => {
  const { challenge } = pkcePair();
  const page = await signInPage(new URLSearchParams({
    provider: 'google', redirect_to: 'http://localhost.evil.example/steal', code_challenge: challenge, code_challenge_method: 's256',
  }));
  assert.match(page.text, new RegExp(`redirect: ${url.replace(/[.]/g, '\\.')}/<`));
});

test('sign-out ends this session only, or all of them', async () => {
  const account = seedAccount();
  const here = await signIn(account);
  const phone = await signIn(account);
  const logout = await post('/auth/v1/logout?scope=local', undefined, { token: here.access_token });
  assert.equal(logout.status, 204);
  assert.equal(logout.text, '');
  assert.equal((await post('/auth/v1/token?grant_type=refresh_token', { refresh_token: here.refresh_token })).json.error_code,
    'refresh_token_not_found');
  const user = await call('GET', '/auth/v1/user', { token: here.access_token });
  assert.equal(user.status, 403);
  assert.equal(user.json.msg, 'Session from session_id claim in JWT does not exist');
  assert.equal((await post('/auth/v1/token?grant_type=refresh_token', { refresh_token: phone.refresh_token })).status, 200);

  const none = await post('/auth/v1/logout?scope=local', undefined);
  assert.equal(none.status, 401);
  assert.equal(none.json.msg, 'This endpoint requires a valid Bearer token');
  const scope = await post('/auth/v1/logout?scope=everywhere', undefined, { token: phone.access_token });
  assert.equal(scope.json.msg, 'Unsupported logout scope "everywhere"');
  const expired = forgeToken({ ...claimsOf(phone.access_token), exp: Math.floor(Date.now() / 1000) - 10 });
  assert.equal((await call('GET', '/auth/v1/user', { token: expired })).json.error_code, 'bad_jwt');
});

test('a browser sign-in with PKCE: authorize, the development page, the redirect and the exchange', async () => {
  const { verifier, challenge } = pkcePair();
  const redirect = 'jp.pelto.vududed://login-callback/';
  const query = new URLSearchParams({
    provider: 'google', redirect_to: redirect, scopes: 'openid email profile', code_challenge: challenge,
    code_challenge_method: 's256', prompt: 'select_account',
  });
  const page = await signInPage(query);
  assert.equal(page.status, 200);
  assert.match(page.text, /prompt: select_account/);
  assert.match(page.text, /scopes: openid email profile/);
  const flow = page.text.match(/name="flow_state" value="([0-9a-f-]{36})"/)[1];
  const [[scopes, params]] = sql("select scopes, query_params::text from auth.flow_states where id = :'p1'", flow);
  assert.equal(scopes, 'openid email profile');
  assert.deepEqual(JSON.parse(params), { prompt: 'select_account' });

  const approve = await fetch(`${url}/auth/v1/dev/authorize`, {
    method: 'POST', redirect: 'manual', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ flow_state: flow, email: demo.email, decision: 'approve' }),
  });
  assert.equal(approve.status, 302);
  const location = approve.headers.get('location');
  assert.match(location, /^jp\.pelto\.vududed:\/\/login-callback\/\?code=[0-9a-f-]{36}$/);
  const code = location.split('code=')[1];

  const wrongVerifier = await post('/auth/v1/token?grant_type=pkce', { auth_code: code, code_verifier: 'x'.repeat(43) });
  assert.equal(wrongVerifier.json.error_code, 'bad_code_verifier');
  const session = await post('/auth/v1/token?grant_type=pkce', { auth_code: code, code_verifier: verifier });
  assert.equal(session.status, 200);
  assert.equal(session.json.user.email, demo.email);
  assert.deepEqual(claimsOf(session.json.access_token).amr.map((entry) => entry.method), ['oauth']);
  const reused = await post('/auth/v1/token?grant_type=pkce', { auth_code: code, code_verifier: verifier });
  assert.equal(reused.status, 404);
  assert.equal(reused.json.msg, 'invalid flow state, no valid flow state found');
  const empty = await post('/auth/v1/token?grant_type=pkce', { auth_code: '', code_verifier: verifier });
  assert.equal(empty.json.msg, 'invalid request: both auth code and code verifier should be non-empty');
});

test('a cancelled browser sign-in comes back with the error in query and fragment', async () => {
  const { challenge } = pkcePair();
  const query = new URLSearchParams({
    provider: 'discord', redirect_to: 'jp.pelto.vududed://login-callback/', scopes: 'identify email',
    code_challenge: challenge, code_challenge_method: 's256',
  });
  const page = await signInPage(query);
  const flow = page.text.match(/name="flow_state" value="([0-9a-f-]{36})"/)[1];
  const cancel = await fetch(`${url}/auth/v1/dev/authorize`, {
    method: 'POST', redirect: 'manual', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ flow_state: flow, email: demo.email, decision: 'cancel' }),
  });
  assert.equal(cancel.status, 302);
  assert.equal(cancel.headers.get('location'),
    'jp.pelto.vududed://login-callback/?error=access_denied&error_description=The%20user%20cancelled%20the%20sign-in' +
    '#error=access_denied&error_description=The%20user%20cancelled%20the%20sign-in&sb=');
});

test('authorize refuses unknown and disabled providers and a broken challenge', async () => {
  const { challenge } = pkcePair();
  const authorize = (params) => call('GET', `/auth/v1/authorize?${new URLSearchParams(params)}`, { apikey: null });
  assert.equal((await authorize({ provider: 'apple', code_challenge: challenge, code_challenge_method: 's256' })).json.msg,
    'Unsupported provider: provider is not enabled');
  assert.equal((await authorize({ provider: 'myspace', code_challenge: challenge, code_challenge_method: 's256' })).json.msg,
    'Unsupported provider: Provider myspace could not be found');
  assert.equal((await authorize({ provider: 'google', code_challenge: challenge })).json.msg,
    'PKCE flow requires code_challenge_method and code_challenge');
});

test('an old flow state has expired', async () => {
  const { verifier, challenge } = pkcePair();
  const page = await signInPage(new URLSearchParams({
    provider: 'google', redirect_to: 'jp.pelto.vududed://login-callback/', code_challenge: challenge, code_challenge_method: 's256',
  }));
  const flow = page.text.match(/name="flow_state" value="([0-9a-f-]{36})"/)[1];
  const approve = await fetch(`${url}/auth/v1/dev/authorize`, {
    method: 'POST', redirect: 'manual', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ flow_state: flow, email: demo.email, decision: 'approve' }),
  });
  const code = approve.headers.get('location').split('code=')[1];
  sql("update auth.flow_states set created_at = now() - interval '10 minutes' where id = :'p1'", flow);
  const expired = await post('/auth/v1/token?grant_type=pkce', { auth_code: code, code_verifier: verifier });
  assert.equal(expired.status, 422);
  assert.equal(expired.json.error_code, 'flow_state_expired');
});
